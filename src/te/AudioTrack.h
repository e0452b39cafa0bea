#pragma once

#include "te/ClipTrack.h"
#include "te/TrackOutput.h"
#include "te/graph/LiveMidiQueue.h"
#include "te/plugins/LevelMeterPlugin.h"
#include "te/plugins/VolumeAndPanPlugin.h"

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

    /** The last "volume" of the chain (the fader), or null. */
    VolumeAndPanPlugin* getVolumePlugin() noexcept;

    /** The first "level" of the chain (the meter), or null. */
    LevelMeterPlugin* getLevelMeterPlugin() noexcept;

    TrackOutput& getOutput() noexcept               { return output; }
    const TrackOutput& getOutput() const noexcept   { return output; }

    Track* getDestinationTrack() const override;
    bool reachesMaster() const override             { return output.usesDefaultAudioOut(); }

    /** Any thread, lock-free: plays a channel message (note on/off, controller, pitch
        bend) in the track's next device block, as far into it as it came into the one
        under way (see MidiBlockTiming), so messages sent a little apart sound as far
        apart. Up to 256 wait at a time; more, and anything that is not a channel
        message, are dropped and counted. */
    void injectLiveMidiMessage (const juce::MidiMessage& m)     { liveMidi.push (m, midiArrivalClockSeconds()); }

    /** The queue injectLiveMidiMessage() fills; the playback graph drains it. */
    LiveMidiQueue& getLiveMidiQueue() noexcept      { return liveMidi; }

private:
    TrackOutput output { *this };
    LiveMidiQueue liveMidi;

    JUCE_DECLARE_NON_COPYABLE (AudioTrack)
};

} // namespace te
