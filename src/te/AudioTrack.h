#pragma once

#include "te/ClipTrack.h"
#include "te/TrackOutput.h"

namespace te
{

/** A track that plays clips through its plug-in chain: a `TRACK` node. */
class AudioTrack : public ClipTrack
{
public:
    using Ptr = juce::ReferenceCountedObjectPtr<AudioTrack>;

    AudioTrack (Edit&, const juce::ValueTree&);
    ~AudioTrack() override;

    bool isAudioTrack() const noexcept override     { return true; }

    TrackOutput& getOutput() noexcept               { return output; }
    const TrackOutput& getOutput() const noexcept   { return output; }

    Track* getDestinationTrack() const override;
    bool reachesMaster() const override             { return output.usesDefaultAudioOut(); }

private:
    TrackOutput output { *this };

    JUCE_DECLARE_NON_COPYABLE (AudioTrack)
};

} // namespace te
