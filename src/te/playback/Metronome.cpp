/*
 * Builds the click sounds of the metronome and mixes them into the output. loadClickSounds() reads
 * the two files named in the settings, or falls back to a synthesised sine burst, and isCurrent()
 * tells whether a loaded pair still fits the rate and the paths. addClicks() then takes such a
 * pair for one part of a block, walks the whole beats in it through the tempo position and starts
 * a sound at each onset. One voice is kept between calls, so a click that passes the end of a part
 * goes on in the next. That voice points straight into the ClickSounds, so they must outlive the
 * click, or silence() must be called before they go.
 */
#include "te/playback/Metronome.h"
#include "base/RegularAudioFile.h"

#include "te/Edit.h"
#include "te/Engine.h"
#include "te/graph/ClipResampler.h"

#include <cmath>
#include <optional>

namespace te
{

juce::AudioBuffer<float> synthesiseClick (double frequency, double sampleRate)
{
    // Rounded up, so the buffer covers the full 41 ms: at 44100 Hz, 1808.1 samples become 1809.
    const auto length = (int) std::ceil (0.041 * sampleRate);
    juce::AudioBuffer<float> buffer (1, length);

    for (int i = 0; i < length; ++i)
    {
        const auto t = i / sampleRate;
        double envelope = 0.0;

        // The two ramps meet at 0.5 when t is 1 ms, so there is no step between them. Halfway
        // down, at 16 ms, the exponent is 0.5 and the envelope about 0.022. From 31 ms on it stays
        // at the 0 it was given above.
        if (t < 0.001)
            envelope = 0.5 * t / 0.001;
        else if (t < 0.031)
            envelope = 0.5 * std::pow (0.002, (t - 0.001) / 0.03);

        buffer.setSample (0, i, (float) (std::sin (juce::MathConstants<double>::twoPi * frequency * t) * envelope));
    }

    return buffer;
}

namespace
{
    // Long enough for any click; a longer file is cut rather than held in memory.
    constexpr double maxClickSeconds = 2.0;

    // Gives a mono buffer at sampleRate, or nothing when any step fails. The caller takes nothing
    // as the sign to synthesise a click, so a bad path or file needs no error report here.
    std::optional<juce::AudioBuffer<float>> readClickFile (juce::AudioFormatManager& formats, const juce::String& path, double sampleRate)
    {
        if (path.isEmpty() || ! juce::File::isAbsolutePath (path))
            return {};

        const juce::File file (path);

        if (! file.existsAsFile())
            return {};

        auto reader = ostrevane::files::createReaderForRegularFile (formats, file);

        // The checks come before the arithmetic below, which divides by values derived from the
        // file's rate and allocates by its length.
        if (reader == nullptr || reader->lengthInSamples <= 0 || reader->sampleRate <= 0 || reader->numChannels == 0)
            return {};

        // The limit is counted at the file's own rate: at 96000 Hz at most 192000 frames are read.
        // Taking the minimum in 64 bits first keeps the cast to int in range for very long files.
        const auto sourceLength = (int) juce::jmin<juce::int64> (reader->lengthInSamples, (juce::int64) (maxClickSeconds * reader->sampleRate));
        juce::AudioBuffer<float> source (1, sourceLength);

        // The two flags choose the reader's left channel and leave out its right one, so a stereo
        // file yields its left side, which addClicks() later puts on both outputs.
        if (! reader->read (&source, 0, sourceLength, 0, true, false))
            return {};

        if (reader->sampleRate == sampleRate)
            return source;

        // Source frames per output frame. From 96000 Hz to 48000 Hz the ratio is 2, so 1000 frames
        // become 500; rounding up keeps a last partial frame.
        const auto ratio = reader->sampleRate / sampleRate;
        const auto length = (int) std::ceil (sourceLength / ratio);
        juce::AudioBuffer<float> resampled (1, length);
        ClipResampler::convert (source.getReadPointer (0), sourceLength, reader->sampleRate,
                                resampled.getWritePointer (0), length, sampleRate);
        return resampled;
    }

    // Beats are quarter notes here, so a 6/8 bar is 6 * 4 / 8 = 3 beats long. With that signature
    // starting at beat 0, beat 9 is 3 whole bars in and counts as a bar start, while beat 10 gives
    // 3.33 and does not. The list must not be empty, because its first entry is read before the
    // loop.
    bool isBarStart (const std::vector<tempo::TimeSigChange>& sigs, double beat) noexcept
    {
        const auto* sig = &sigs.front();

        // The last entry that has begun wins, so the list must be in order of startBeat. A beat
        // ahead of them all uses the first entry. The small tolerance lets a signature apply to a
        // beat that rounding puts just before its start.
        for (const auto& s : sigs)
            if (s.startBeat <= beat + 1.0e-9)
                sig = &s;

        const auto barLength = sig->signature.numerator * 4.0 / juce::jmax (1, sig->signature.denominator);
        const auto bars = (beat - sig->startBeat) / barLength;
        return std::abs (bars - std::round (bars)) < 1.0e-6;
    }
} // namespace

//==============================================================================
std::shared_ptr<const Metronome::ClickSounds> Metronome::loadClickSounds (Edit& e, double sampleRate)
{
    auto& storage = e.engine.getPropertyStorage();
    auto& formats = e.engine.getAudioFileFormatManager();

    auto sounds = std::make_shared<ClickSounds>();
    sounds->sampleRate = sampleRate;
    // The paths are kept as the settings give them, even when the file turns out to be unusable.
    // isCurrent() compares these strings, so a missing file leads to one fallback click and not to
    // a new load at each check.
    sounds->bigPath = storage.getProperty (SettingID::clickTrackSampleBig).toString();
    sounds->smallPath = storage.getProperty (SettingID::clickTrackSampleSmall).toString();

    auto big = readClickFile (formats, sounds->bigPath, sampleRate);
    auto small = readClickFile (formats, sounds->smallPath, sampleRate);

    sounds->big = big ? std::move (*big) : synthesiseClick (880.0, sampleRate);
    sounds->small = small ? std::move (*small) : synthesiseClick (660.0, sampleRate);
    return sounds;
}

bool Metronome::isCurrent (const ClickSounds* cached, Edit& e, double sampleRate)
{
    auto& storage = e.engine.getPropertyStorage();

    return cached != nullptr && cached->sampleRate == sampleRate
            && cached->bigPath == storage.getProperty (SettingID::clickTrackSampleBig).toString()
            && cached->smallPath == storage.getProperty (SettingID::clickTrackSampleSmall).toString();
}

void Metronome::setSettings (bool isEnabled, bool emphasiseBars, float newGain) noexcept
{
    // Three independent stores: the audio side may see one new value beside an old one for a
    // moment. Relaxed order is enough, since no other data is handed over through them.
    enabled.store (isEnabled, std::memory_order_relaxed);
    emphasis.store (emphasiseBars, std::memory_order_relaxed);
    gain.store (newGain, std::memory_order_relaxed);
}

//==============================================================================
void Metronome::addClicks (const Part& part, const ClickSounds* sounds, const std::vector<tempo::TimeSigChange>& timeSigs,
                           tempo::Sequence::Position& tempoPosition, juce::AudioBuffer<float>& out) noexcept
{
    const bool metronome = part.playing && enabled.load (std::memory_order_relaxed);
    const bool countIn = part.playing && part.countingIn;

    // A voice still sounding keeps the method going after a stop or after the metronome is
    // switched off, so the click fades out by itself unless silence() was called.
    if (! metronome && ! countIn && voice == nullptr)
        return;

    auto toSamples = [rate = part.rate] (double seconds) noexcept { return (juce::int64) std::llround (seconds * rate); };

    auto* left = out.getWritePointer (0);
    auto* right = out.getWritePointer (1);
    int written = 0;

    // Mixes the current voice from `written` up to `end`, then moves `written` there even if the
    // voice ran out earlier. The gap is skipped, not cleared, because the output already holds
    // other audio.
    auto soundUntil = [&] (int end)
    {
        while (voice != nullptr && written < end)
        {
            const auto n = juce::jmin (end - written, voice->getNumSamples() - voicePosition);
            const auto* src = voice->getReadPointer (0, voicePosition);
            juce::FloatVectorOperations::addWithMultiply (left + written, src, voiceGain, n);
            juce::FloatVectorOperations::addWithMultiply (right + written, src, voiceGain, n);
            written += n;
            voicePosition += n;

            if (voicePosition >= voice->getNumSamples())
                voice = nullptr;
        }

        written = end;
    };

    if ((metronome || countIn) && sounds != nullptr)
    {
        const auto partEnd = part.start + part.numSamples;
        tempoPosition.set (TimePosition::fromSeconds ((double) part.start / part.rate));
        const auto firstBeat = std::ceil (tempoPosition.getBeats().inBeats() - 1.0e-6);

        for (auto beat = firstBeat;; beat += 1.0)
        {
            tempoPosition.set (BeatPosition::fromBeats (beat));
            const auto onset = toSamples (tempoPosition.getTime().inSeconds());

            if (onset >= partEnd)
                break;

            // An onset before the part would give soundUntil() a negative end. `written` would
            // then be negative and the next mix would start ahead of the output buffer.
            if (onset < part.start)
                continue;

            // With the take at beat 8 and a count-in of 4, beats 4, 5, 6 and 7 click. Beat 8
            // belongs to the take and clicks only if the metronome is on. The tolerances keep
            // rounding from dropping the first beat or adding the last.
            const bool countInBeat = countIn && beat >= part.takeStartBeat - part.countInBeats - 1.0e-9
                                              && beat < part.takeStartBeat - 1.0e-9;

            if (! (metronome || countInBeat))
                continue;

            // The previous click is mixed up to this onset before the voice is replaced, so a
            // click longer than a beat is cut by the next one.
            soundUntil ((int) (onset - part.start));

            const bool big = emphasis.load (std::memory_order_relaxed) && isBarStart (timeSigs, beat);
            voice = big ? &sounds->big : &sounds->small;
            voicePosition = 0;
            // The gain is fixed at the onset, so a change of volume is heard from the next click
            // on and does not make a step inside this one.
            voiceGain = gain.load (std::memory_order_relaxed);

            if (voice->getNumSamples() == 0)
                voice = nullptr;
        }
    }

    soundUntil (part.numSamples);
}

} // namespace te
