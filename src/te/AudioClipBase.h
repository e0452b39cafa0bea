#pragma once

#include "te/Clip.h"

namespace te
{

/** A clip that plays an audio file (`source`) with gain (`gain`, dB), linear fades
    (`fadeIn`, `fadeOut`) and an optional loop (`loopStart`, `loopLength`, seconds of
    the source). Comps never exist here, so the file in use is always the source.
    Time stretching and pitch following are stored flags only. */
class AudioClipBase : public Clip
{
public:
    juce::File getSourceFile() const;
    void setSourceFile (const juce::File&);
    juce::File getAudioFile() const             { return getSourceFile(); }
    bool hasAnyTakes() const noexcept           { return false; }
    bool isUsingComp() const noexcept           { return false; }

    /** The length of the source, from its reader; 0 when it can't be read. */
    TimeDuration getSourceLength() const;

    /** Clamped to -100..24 dB; a non-finite value is ignored. */
    float getGainDB() const;
    void setGainDB (float);

    /** Each fade is clamped to 0..the clip length, on the way in and on the way out. */
    TimeDuration getFadeIn() const;
    TimeDuration getFadeOut() const;
    void setFadeIn (TimeDuration);
    void setFadeOut (TimeDuration);

    bool getAutoPitch() const;
    void setAutoPitch (bool);
    bool getAutoTempo() const;
    void setAutoTempo (bool);

    bool isLooping() const override;
    TimeRange getLoopRange() const override;
    void setLoopRange (TimeRange) override;
    void disableLooping() override;

protected:
    using Clip::Clip;

private:
    mutable juce::String cachedLengthPath;
    mutable juce::int64 cachedLengthModTime = 0;
    mutable double cachedLength = 0.0;

    TimeDuration clampToLength (double seconds) const;
};

} // namespace te
