#include "analysis/WaveformPeaks.h"
#include "base/RegularAudioFile.h"
#include "base/ValueReading.h"

#include "analysis/AudioFileFingerprint.h"
#include "base/AtomicReplace.h"
#include "base/JsonWriter.h"
#include "base/KnownFolders.h"
#include "base/PathPolicy.h"

#include <cmath>
#include <locale>

namespace ostrevane::analysis
{

std::unique_ptr<juce::AudioFormatManager> makeBasicFormatManager()
{
    auto manager = std::make_unique<juce::AudioFormatManager>();
    manager->registerBasicFormats();
    return manager;
}

std::unique_ptr<juce::AudioFormatReader> openAudioReader (juce::AudioFormatManager& formats, const juce::File& file)
{
    if (! file.existsAsFile())
        return {};

    return files::createReaderForRegularFile (formats, file);
}

juce::int64 samplesPerPeakInterval (double intervalMs, double sampleRate) noexcept
{
    const auto samples = intervalMs / 1000.0 * sampleRate;
    return std::isfinite (samples) && samples >= 1.0 ? (juce::int64) samples : 1;
}

namespace
{
    constexpr juce::int64 maxBlockSamples = 65536;

    struct PeakArrays
    {
        juce::Array<juce::var> mins, maxes;
    };
} // namespace

juce::var buildWaveformPeaks (juce::AudioFormatReader& reader, double intervalMs, const std::atomic<bool>* cancel)
{
    const auto rate = reader.sampleRate;
    const auto length = reader.lengthInSamples;
    const auto channels = (int) reader.numChannels;

    if (! (rate > 0.0) || length <= 0 || channels <= 0)
        return {};

    // An interval longer than the file is one peak over the whole file. One longer than a
    // block is gathered over several blocks, so no interval asks for a buffer of its size.
    const auto perInterval = std::min (samplesPerPeakInterval (intervalMs, rate), length);
    const auto blockSize = perInterval <= maxBlockSamples ? perInterval * (maxBlockSamples / perInterval) : maxBlockSamples;
    const bool stereo = channels > 1;
    const int peakChannels = stereo ? 2 : 1;

    juce::AudioBuffer<float> block (channels, (int) blockSize);
    PeakArrays peaks[2];
    const auto intervals = (length + perInterval - 1) / perInterval;
    peaks[0].mins.ensureStorageAllocated ((int) intervals);
    peaks[0].maxes.ensureStorageAllocated ((int) intervals);

    juce::Range<float> current[2];
    juce::int64 inInterval = 0;

    for (juce::int64 position = 0; position < length;)
    {
        if (cancel != nullptr && cancel->load())
            return {};

        const auto n = (int) std::min (length - position, blockSize);

        if (! reader.read (&block, 0, n, position, true, true))
            return {};

        for (int k = 0; k < n;)
        {
            const auto count = (int) std::min ((juce::int64) (n - k), perInterval - inInterval);

            for (int ch = 0; ch < peakChannels; ++ch)
            {
                const auto range = juce::FloatVectorOperations::findMinAndMax (block.getReadPointer (ch, k), count);
                current[ch] = inInterval == 0 ? range : current[ch].getUnionWith (range);
            }

            inInterval += count;
            k += count;

            if (inInterval == perInterval || position + k == length)
            {
                for (int ch = 0; ch < peakChannels; ++ch)
                {
                    peaks[ch].mins.add ((double) current[ch].getStart());
                    peaks[ch].maxes.add ((double) current[ch].getEnd());
                }

                inInterval = 0;
            }
        }

        position += n;
    }

    auto& left = peaks[0];
    auto& right = peaks[1];

    auto* o = new juce::DynamicObject();
    o->setProperty ("waveformPeakMins", std::move (left.mins));
    o->setProperty ("waveformPeakMaxes", std::move (left.maxes));

    if (stereo)
    {
        o->setProperty ("waveformPeakMinsRight", std::move (right.mins));
        o->setProperty ("waveformPeakMaxesRight", std::move (right.maxes));
    }

    o->setProperty ("waveformPeakIntervalMs", intervalMs);
    o->setProperty ("durationMs", (double) length / rate * 1000.0);
    o->setProperty ("sampleRate", rate);
    o->setProperty ("channelCount", channels);
    return juce::var (o);
}

juce::var buildWaveformPeaks (const juce::File& file, double intervalMs, const std::atomic<bool>* cancel)
{
    auto formats = makeBasicFormatManager();
    auto reader = openAudioReader (*formats, file);
    return reader != nullptr ? buildWaveformPeaks (*reader, intervalMs, cancel) : juce::var();
}

bool writePeaksFile (const juce::File& target, const juce::var& peaks)
{
    const auto text = json::toStdString (peaks, json::Layout::multiLine);
    return files::replaceFileAtomically (target, text.data(), text.size()).wasOk();
}

juce::File peaksCacheFolder()
{
    return KnownFolders::fromProcessEnvironment().appDataFolder().getChildFile ("peaks-cache");
}

namespace
{
    /** Letters and digits of any script, whatever locale the process runs in. */
    bool isWideLetterOrDigit (juce::juce_wchar c)
    {
        static const std::locale utf8 = []
        {
            try { return std::locale ("C.UTF-8"); }
            catch (const std::runtime_error&) { return std::locale::classic(); }
        }();

        return std::use_facet<std::ctype<wchar_t>> (utf8).is (std::ctype_base::alnum, (wchar_t) c);
    }
} // namespace

juce::String peaksCacheFileName (const juce::String& clipId)
{
    juce::String name;

    for (auto p = clipId.getCharPointer(); ! p.isEmpty(); ++p)
    {
        const auto c = *p;
        name += (isWideLetterOrDigit (c) || c == '-' || c == '_') ? juce::String::charToString (c) : juce::String ("_");
    }

    if (name.isEmpty())
        name = "clip";

    if (name != clipId)
    {
        const auto utf8 = clipId.toRawUTF8();
        name += "-" + juce::String::toHexString ((juce::int64) fnv1a64 (utf8, std::strlen (utf8))).paddedLeft ('0', 16);
    }

    return name + ".json";
}

juce::String writePeaksCacheFile (const juce::String& clipId, const juce::var& peaks, const juce::File& folder)
{
    if (! json::isObject (peaks))
        return {};

    const auto cache = folder == juce::File() ? peaksCacheFolder() : folder;

    if (! cache.createDirectory().wasOk())
        return {};

    const auto target = cache.getChildFile (peaksCacheFileName (clipId));
    return writePeaksFile (target, peaks) ? target.getFullPathName() : juce::String();
}

namespace
{
    juce::var peaksFailure (const juce::String& error)
    {
        auto* o = new juce::DynamicObject();
        o->setProperty ("success", false);
        o->setProperty ("error", error);
        return juce::var (o);
    }
} // namespace

juce::var writePeaksFileCommand (const juce::var& params)
{
    const auto filePath = json::textOf (params.getProperty ("filePath", {}));
    const auto outputPath = json::textOf (params.getProperty ("outputPath", {}));
    const auto intervalMs = (double) params.getProperty ("peakIntervalMs", 20.0);

    if (filePath.isEmpty())
        return peaksFailure ("Missing filePath");

    if (! paths::isAbsolute (filePath))
        return peaksFailure ("Audio file path must be absolute: " + filePath);

    const auto file = paths::toFile (filePath);

    if (! file.existsAsFile())
        return peaksFailure ("Audio file not found: " + filePath);

    if (outputPath.isEmpty())
        return peaksFailure ("Missing outputPath");

    if (! paths::isAbsolute (outputPath))
        return peaksFailure ("Peak output path must be absolute: " + outputPath);

    const auto startMs = juce::Time::getMillisecondCounterHiRes();
    const auto peaks = buildWaveformPeaks (file, intervalMs);

    if (! json::isObject (peaks))
        return peaksFailure ("Failed to generate audio peaks");

    const auto output = paths::toFile (outputPath);

    if (! output.getParentDirectory().createDirectory().wasOk() || ! writePeaksFile (output, peaks))
        return peaksFailure ("Failed to write peaks file: " + outputPath);

    auto* o = new juce::DynamicObject();
    o->setProperty ("success", true);
    o->setProperty ("path", outputPath);
    o->setProperty ("elapsedMs", juce::Time::getMillisecondCounterHiRes() - startMs);
    return juce::var (o);
}

} // namespace ostrevane::analysis
