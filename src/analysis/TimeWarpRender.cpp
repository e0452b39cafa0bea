/*
 * Renders an audio file into a new 24-bit WAV whose timing follows source-to-target keyframes,
 * optionally shifted in pitch. The request is checked first without touching the audio, then
 * against the opened reader. The source is read twice in blocks: a study pass, then a process pass
 * that drains the stretcher into the writer as it goes. The keyframe map has to be set between the
 * two passes. Output grows in a temporary file, which is moved to its final name only after the
 * writer is closed. Helpers that return a var answer void for success and an error otherwise.
 */
#include "analysis/TimeWarpRender.h"
#include "base/ValueReading.h"

#include "base/AtomicReplace.h"
#include "base/PathPolicy.h"

#include <cerrno>
#include <cmath>
#include <cstdio>

#include <rubberband/RubberBandStretcher.h>

namespace ostrevane::analysis
{

namespace
{
    // Unit of reading, of cancellation tests and of both work buffers, so no retrieve may ask for
    // more.
    constexpr int blockFrames = 16384;
    // The process pass feeds pieces this small and drains after each one; a full block makes 16384
    // / 256 = 64 pieces.
    constexpr int pieceFrames = 256;

    juce::var invalid (const juce::String& message)
    {
        return makeAnalysisError ("VALIDATION", message);
    }

    // Booleans and strings are refused here, although a var would convert them to double without
    // complaint.
    bool isNumber (const juce::var& v)
    {
        return v.isInt() || v.isInt64() || v.isDouble();
    }

    /** The sample rate as the general number form with six significant digits. */
    juce::String generalNumber (double value)
    {
        char text[32] {};
        std::snprintf (text, sizeof (text), "%g", value);
        return text;
    }

    /** Checks the keyframes in order; fills `frames` or answers the refusal. */
    juce::var readKeyframes (const juce::var& list, double outputDurationSec, std::vector<TimeWarpKeyframe>& frames)
    {
        const auto* items = list.getArray();

        // getArray() answers null for a value that is not an array, so a missing list is refused
        // here too.
        if (items == nullptr || items->size() < 2)
            return invalid ("keyframes must list at least the start and the end");

        for (const auto& item : *items)
        {
            const auto source = item.getProperty ("sourceSec", {});
            const auto target = item.getProperty ("targetSec", {});

            if (! json::isObject (item) || ! isNumber (source) || ! isNumber (target))
                return invalid ("Every keyframe needs numeric sourceSec and targetSec");

            const TimeWarpKeyframe frame { (double) source, (double) target };

            // Needed before the range checks: a NaN makes comparisons such as abs (x) > 1e-9 false
            // and would pass them.
            if (! std::isfinite (frame.sourceSec) || ! std::isfinite (frame.targetSec))
                return invalid ("Keyframes must be finite");

            frames.push_back (frame);
        }

        // The start is never put in the stretcher's map, so any other starting point would be
        // silently ignored.
        if (std::abs (frames.front().sourceSec) > 1e-9 || std::abs (frames.front().targetSec) > 1e-9)
            return invalid ("The first keyframe must map 0 to 0");

        for (size_t i = 1; i < frames.size(); ++i)
        {
            const auto dS = frames[i].sourceSec - frames[i - 1].sourceSec;
            const auto dT = frames[i].targetSec - frames[i - 1].targetSec;

            // A positive dS also keeps the division below from dividing by zero.
            if (! (dS > 0.0) || ! (dT > 0.0))
                return invalid ("Keyframes must be strictly increasing in source and target time");

            // The limit holds both ways and includes its ends: 1 s of source may become 0.25 s to
            // 4 s, while 0.2 s or 4.5 s is refused.
            if (dT / dS < 0.25 || dT / dS > 4.0)
                return invalid ("A keyframe segment stretches by more than 4x");
        }

        // One microsecond is under a fifth of a frame even at 192000 Hz, so the last keyframe and
        // the rendered length agree.
        if (std::abs (frames.back().targetSec - outputDurationSec) > 1e-6)
            return invalid ("The last keyframe must land at outputDurationSec");

        return {};
    }

    /** Steps that need no audio: the paths, the duration, the keyframes and the pitch. */
    juce::var checkRequest (const juce::var& params, juce::File& source, juce::File& output, double& outputDurationSec,
                            std::vector<TimeWarpKeyframe>& frames, double& pitch)
    {
        if (auto error = validateAnalysisFilePath (params, source); ! error.isVoid())
            return error;

        const auto out = json::textOf (params.getProperty ("outputFilePath", {}));

        if (out.isEmpty() || ! paths::isAbsolute (out))
            return invalid ("outputFilePath must be an absolute path");

        if (! paths::hasExtensionIgnoringCase (out, "wav"))
            return invalid ("outputFilePath must name a .wav file");

        output = paths::toFile (out);

        if (output == juce::File() || ! output.getParentDirectory().isDirectory())
            return invalid ("The folder for outputFilePath does not exist");

        // Both through their links: a link to the source is the source.
        if (paths::canonicalPath (output.getFullPathName()) == paths::canonicalPath (source.getFullPathName()))
            return invalid ("outputFilePath must not be the source file");

        // A link whose target is missing does not count as existing, hence the separate link test.
        if (output.exists() || paths::isSymbolicLink (output))
            return invalid ("outputFilePath already exists; a render never overwrites a file");

        // A missing or non-numeric duration becomes 0 and is refused by the check below.
        const auto duration = params.getProperty ("outputDurationSec", 0.0);
        outputDurationSec = isNumber (duration) ? (double) duration : 0.0;

        if (! std::isfinite (outputDurationSec) || ! (outputDurationSec > 0.0))
            return invalid ("outputDurationSec must be a positive number");

        if (auto error = readKeyframes (params.getProperty ("keyframes", {}), outputDurationSec, frames); ! error.isVoid())
            return error;

        const auto semitones = params.getProperty ("pitchSemitones", {});
        pitch = 0.0;

        // Pitch is optional: leaving it out means 0, but a value of the wrong type is an error,
        // not a default.
        if (! semitones.isVoid() && ! semitones.isUndefined())
        {
            if (! isNumber (semitones) || ! std::isfinite ((double) semitones) || std::abs ((double) semitones) > 12.0)
                return invalid ("pitchSemitones must be a number within an octave");

            pitch = (double) semitones;
        }

        return {};
    }

    // Checks that need the opened file. The last keyframe may miss the real end by 10 ms: for a 10
    // s file 9.995 passes and 9.98 does not.
    juce::var checkSource (const juce::AudioFormatReader& reader, const std::vector<TimeWarpKeyframe>& frames)
    {
        const auto rate = reader.sampleRate;
        const auto sourceSec = (double) reader.lengthInSamples / rate;

        if (std::abs (frames.back().sourceSec - sourceSec) > 0.01)
            return invalid ("The last keyframe must be the end of the audio (" + juce::String (sourceSec, 3) + " s)");

        if (rate < 8000.0 || rate > 192000.0)
            return invalid ("Unsupported sample rate: " + generalNumber (rate));

        if (sourceSec > 3600.0)
            return invalid ("Audio file is longer than an hour");

        return {};
    }
} // namespace

// An empty test means the render cannot be cancelled.
bool cancelRequested (const FileAnalysisCancelTest& isCancelled)
{
    return isCancelled != nullptr && isCancelled();
}

// Turns the inner keyframes into pairs of source and output frame numbers. At 48000 Hz a keyframe
// from 1.5 s to 2.0 s becomes (72000, 96000).
std::vector<std::pair<size_t, size_t>> timeWarpKeyFrameMap (const std::vector<TimeWarpKeyframe>& frames, double sampleRate,
                                                            juce::int64 sourceFrames, juce::int64 outputFrames)
{
    std::vector<std::pair<size_t, size_t>> map;
    long long lastIn = 0, lastOut = 0;

    // The first and last keyframes are implied by the overall time ratio.
    for (size_t i = 1; i + 1 < frames.size(); ++i)
    {
        const auto in = std::llround (sampleRate * frames[i].sourceSec);
        const auto out = std::llround (sampleRate * frames[i].targetSec);

        // Rounding can make close keyframes collide: at 48000 Hz, 1.5 s and 1.500005 s are both
        // frame 72000, and the later one is dropped. Starting from 0 and staying below both
        // lengths also drops points that round onto the implied ends. What remains rises strictly
        // on both sides.
        if (in > lastIn && out > lastOut && in < sourceFrames && out < outputFrames)
        {
            map.emplace_back ((size_t) in, (size_t) out);
            lastIn = in;
            lastOut = out;
        }
    }

    return map;
}

namespace
{
    using Stretcher = RubberBand::RubberBandStretcher;

    /** Feeds the source through the stretcher into the writer; void, or the error. */
    class TimeWarpRun
    {
    public:
        // Keeps references only, so reader, writer and stretcher must outlive the run. It serves
        // one render, study() first and then process(), since the written count is never reset.
        TimeWarpRun (juce::AudioFormatReader& r, juce::AudioFormatWriter& w, Stretcher& s, juce::int64 frames)
            : reader (r), writer (w), stretcher (s), outputFrames (frames),
              channels ((int) r.numChannels), input (channels, blockFrames), output (channels, blockFrames)
        {
        }

        juce::var study (const juce::String& fileName, const FileAnalysisCancelTest& isCancelled)
        {
            return eachBlock (fileName, isCancelled, [this] (juce::int64 pos, int n)
            {
                // The final flag is true for the last block alone: 40000 frames come as 16384,
                // 16384 and 7232, and only 32768 + 7232 reaches the length.
                stretcher.study (input.getArrayOfReadPointers(), (size_t) n, pos + n >= reader.lengthInSamples);
            });
        }

        // Reads the source again from its start, then collects what the stretcher still holds and
        // fills any shortfall.
        juce::var process (const juce::String& fileName, const FileAnalysisCancelTest& isCancelled)
        {
            std::vector<const float*> piece ((size_t) channels);

            auto error = eachBlock (fileName, isCancelled, [&] (juce::int64 pos, int n)
            {
                // A last block of 7232 frames gives 28 full pieces and one of 64; the final flag
                // goes with that last piece only.
                for (int off = 0; off < n; off += pieceFrames)
                {
                    const auto m = std::min (n - off, pieceFrames);

                    for (int c = 0; c < channels; ++c)
                        piece[(size_t) c] = input.getReadPointer (c, off);

                    stretcher.process (piece.data(), (size_t) m, pos + off + m >= reader.lengthInSamples);
                    drainStretcher();
                }
            });

            if (! error.isVoid())
                return error;

            // A negative count means the stretcher has finished. The limit of 64 passes ends the
            // loop even if it keeps answering 0; frames still lacking are then made up by
            // padEnd().
            for (int pass = 0; pass < 64; ++pass)
            {
                const auto available = stretcher.available();

                if (available < 0)
                    break;

                if (available == 0)
                    stretcher.process (input.getArrayOfReadPointers(), 0, true);

                drainStretcher();
            }

            padEnd();
            // A write failure is reported only here, after the whole source has been fed; a
            // cancellation or read error before that is returned instead.
            return writeFailed ? makeAnalysisError ("UNKNOWN", "Failed to write the rendered audio") : juce::var();
        }

    private:
        // Shared by both passes. Each block overwrites `input`, so the step must be done with it
        // when it returns. Cancellation is tested before each read, about every 0.37 s of audio at
        // 44100 Hz.
        template <typename Step>
        juce::var eachBlock (const juce::String& fileName, const FileAnalysisCancelTest& isCancelled, Step&& step)
        {
            for (juce::int64 pos = 0; pos < reader.lengthInSamples;)
            {
                if (cancelRequested (isCancelled))
                    return makeCancelledError();

                const auto n = (int) std::min<juce::int64> (reader.lengthInSamples - pos, blockFrames);

                if (! reader.read (input.getArrayOfWritePointers(), channels, pos, n))
                    return makeAnalysisError ("UNKNOWN", "Failed to read audio file: " + fileName);

                step (pos, n);
                pos += n;
            }

            return {};
        }

        void drainStretcher()
        {
            while (stretcher.available() > 0)
            {
                const auto want = (size_t) std::min (stretcher.available(), blockFrames);
                const auto got = (juce::int64) stretcher.retrieve (output.getArrayOfWritePointers(), want);

                if (got < 1)
                    break;

                // Frames beyond the asked length are taken from the stretcher and dropped.
                if (const auto keep = std::min (got, outputFrames - written); keep > 0)
                {
                    // After one failure the short circuit skips further writes, while draining and
                    // counting go on.
                    writeFailed = writeFailed || ! writer.writeFromFloatArrays (output.getArrayOfReadPointers(), channels, (int) keep);
                    written += keep;
                }
            }
        }

        // Brings a short render up to the promised length with silence: with 49000 of 50000 frames
        // written, one more write adds 1000 zeros.
        void padEnd()
        {
            if (written >= outputFrames)
                return;

            juce::Logger::writeToLog ("[TimeWarp] stretcher produced " + juce::String (written) + " of "
                                      + juce::String (outputFrames) + " frames; padding the end");
            // The buffer still holds the last retrieved audio, which would otherwise be repeated
            // as padding.
            output.clear();

            while (written < outputFrames && ! writeFailed)
            {
                const auto n = (int) std::min<juce::int64> (outputFrames - written, blockFrames);
                writeFailed = ! writer.writeFromFloatArrays (output.getArrayOfReadPointers(), channels, n);
                written += n;
            }
        }

        juce::AudioFormatReader& reader;
        juce::AudioFormatWriter& writer;
        Stretcher& stretcher;
        // Must stay above the buffers with `channels`: members are initialised in declaration
        // order, and the buffers are sized from the channel count.
        const juce::int64 outputFrames;
        const int channels;
        juce::AudioBuffer<float> input, output;
        // Frames counted towards outputFrames, which it never exceeds.
        juce::int64 written = 0;
        bool writeFailed = false;
    };
} // namespace

juce::var renderTimeWarp (const juce::var& params, juce::AudioFormatManager& formats, const FileAnalysisCancelTest& isCancelled,
                          const TimeWarpBeforeMove& beforeMove)
{
    juce::File source, output;
    double outputDurationSec = 0.0, pitch = 0.0;
    std::vector<TimeWarpKeyframe> frames;

    if (auto error = checkRequest (params, source, output, outputDurationSec, frames, pitch); ! error.isVoid())
        return error;

    juce::var error;
    auto reader = openAnalysisReader (formats, source, error);

    if (reader == nullptr)
        return error;

    if (error = checkSource (*reader, frames); ! error.isVoid())
        return error;

    const auto rate = reader->sampleRate;
    const auto length = reader->lengthInSamples;
    const auto channels = (int) reader->numChannels;
    // Fixes the exact file length in whole frames, for example 44100 x 2.5 = 110250; the ratio,
    // the padding and the reported duration all follow from it.
    const auto outputFrames = (juce::int64) std::llround (rate * outputDurationSec);

    // The temporary file goes on every path on which it is not moved into place.
    juce::TemporaryFile temporary (output, juce::TemporaryFile::useHiddenFile);
    // Declared after the temporary file, as the writer is, so on an early return the file is
    // closed before it is deleted.
    auto stream = std::make_unique<juce::FileOutputStream> (temporary.getFile());

    if (stream->failedToOpen())
        return makeAnalysisError ("INVALID_STATE", "Cannot write to " + output.getParentDirectory().getFullPathName());

    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (stream.get(), rate, (unsigned int) channels, 24, {}, 0));

    if (writer == nullptr)
        return makeAnalysisError ("INVALID_STATE", "Cannot create the WAV writer");

    // The writer owns the stream from here; until it exists, the unique_ptr frees the stream on
    // failure.
    stream.release();

    // A study pass and a keyframe map both need offline mode.
    auto options = Stretcher::OptionProcessOffline | Stretcher::OptionChannelsTogether | Stretcher::OptionEngineFiner;

    if (pitch != 0.0)
        options |= Stretcher::OptionFormantPreserved | Stretcher::OptionPitchHighQuality;

    // The time ratio comes from whole frame counts, so it matches the file length exactly. A pitch
    // of 12 semitones gives a scale of 2, and -12 gives 0.5.
    Stretcher stretcher ((size_t) std::lround (rate), (size_t) channels, options,
                         (double) outputFrames / (double) length, std::pow (2.0, pitch / 12.0));
    stretcher.setMaxProcessSize (blockFrames);

    TimeWarpRun run (*reader, *writer, stretcher, outputFrames);

    if (error = run.study (source.getFileName(), isCancelled); ! error.isVoid())
        return error;

    const auto map = timeWarpKeyFrameMap (frames, rate, length, outputFrames);
    // Must come before the first process call; the stretcher does not accept a map afterwards.
    stretcher.setKeyFrameMap (std::map<size_t, size_t> (map.begin(), map.end()));

    if (error = run.process (source.getFileName(), isCancelled); ! error.isVoid())
        return error;

    // Destroying the writer completes the WAV header and closes the file, which must happen before
    // the move.
    writer.reset();

    // Last chance to cancel; once beforeMove has been called the render goes through to the move.
    if (cancelRequested (isCancelled))
        return makeCancelledError();

    if (beforeMove != nullptr)
        beforeMove();

    const auto appeared = invalid ("outputFilePath appeared during the render; it was not overwritten");

    // Catches a file or link created while rendering; the move below covers the remaining gap and
    // reports EEXIST with the same message.
    if (output.exists() || paths::isSymbolicLink (output))
        return appeared;

    // A plain rename would replace a file created since the check above.
    if (const auto moved = files::moveWithoutReplacing (temporary.getFile(), output); ! moved.wasOk())
        return moved.osError == EEXIST ? appeared : makeAnalysisError ("UNKNOWN", "Failed to move the rendered audio into place");

    auto* o = new juce::DynamicObject();
    // The duration of the frames written, not the one asked for: 1.00001 s at 44100 Hz rounds to
    // 44100 frames and is reported as 1.0.
    o->setProperty ("durationSec", (double) outputFrames / rate);
    o->setProperty ("contentType", "audio/wav");
    o->setProperty ("filePath", output.getFullPathName());
    return juce::var (o);
}

} // namespace ostrevane::analysis
