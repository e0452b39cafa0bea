#pragma once

#include "te/TempoInternalSequence.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <atomic>
#include <memory>
#include <vector>

namespace te
{

class Edit;

/** A short decaying sine burst, the click of the metronome and of the program's click
    files: 1 ms attack to 0.5, then an exponential fall to 0.001 over 30 ms, silence
    after 31 ms; 41 ms long. */
juce::AudioBuffer<float> synthesiseClick (double frequency, double sampleRate);

//==============================================================================
/** The metronome and count-in of a playback context. Its settings may be changed from
    any thread; addClicks() runs on the audio side and never allocates, locks or waits.
*/
class Metronome
{
public:
    /** The click: one sample for bar starts, one for other beats, at a rate. */
    struct ClickSounds
    {
        juce::AudioBuffer<float> big, small;
        double sampleRate = 0.0;
        juce::String bigPath, smallPath;    // the settings they were read from
    };

    /** The sounds the metronome uses at `sampleRate`: the files named by the settings
        "clickTrackSampleBig" / "clickTrackSampleSmall", resampled, or a synthesised
        880 Hz / 660 Hz click where a file is missing or unreadable. */
    static std::shared_ptr<const ClickSounds> loadClickSounds (Edit&, double sampleRate);

    /** True when `cached` was loaded for this rate and the Edit's current click settings. */
    static bool isCurrent (const ClickSounds* cached, Edit&, double sampleRate);

    /** Any thread. */
    void setSettings (bool enabled, bool emphasiseBars, float gain) noexcept;

    //==============================================================================
    /** What the audio side knows of the transport for one part of a block. */
    struct Part
    {
        juce::int64 start = 0;          // first sample of the part, at `rate`
        int numSamples = 0;
        double rate = 44100.0;
        bool playing = false, countingIn = false;
        double takeStartBeat = 0.0;     // during a count-in: the beat the take starts on
        int countInBeats = 0;
    };

    /** Audio side: adds the clicks that fall in `part` (and the rest of one still
        sounding) to channels 0 and 1 of `out`, from sample 0. */
    void addClicks (const Part& part, const ClickSounds* sounds, const std::vector<tempo::TimeSigChange>& timeSigs,
                    tempo::Sequence::Position& tempoPosition, juce::AudioBuffer<float>& out) noexcept;

    /** Audio side: cuts off the click that is sounding (a stop, a seek, a rate change). */
    void silence() noexcept     { voice = nullptr; }

private:
    std::atomic<bool> enabled { false }, emphasis { false };
    std::atomic<float> gain { 0.5f };

    // The click that is sounding: which sound, how far into it, at what gain.
    const juce::AudioBuffer<float>* voice = nullptr;
    int voicePosition = 0;
    float voiceGain = 0.0f;
};

} // namespace te
