#include "../te/GraphBenchSupport.h"
#include "platform/aac/FfmpegAacDecoder.h"
#include "render/MasteringMeasurement.h"

extern "C"
{
#include <libavcodec/avcodec.h>
}

#include <benchmark/benchmark.h>
#include <ebur128.h>

#include <chrono>

using namespace ostrevane;
using namespace ostrevane::render;

namespace
{
    /** What one run of Debian's ffmpeg printed, and how long it took. */
    struct FfmpegRun
    {
        bool ok = false;
        double wallSeconds = 0;
        juce::String errors;   // ffmpeg reports on its error stream

        /** ffmpeg's own "-benchmark" real time (its work without its start), or -1. */
        double ownSeconds() const
        {
            const auto line = errors.fromLastOccurrenceOf ("rtime=", false, false);
            return line.isNotEmpty() ? line.getDoubleValue() : -1.0;
        }
    };

    /** Runs /usr/bin/ffmpeg from an argument array (never a shell) and waits for it. */
    FfmpegRun runFfmpeg (const juce::StringArray& args)
    {
        FfmpegRun run;
        const juce::File ffmpeg ("/usr/bin/ffmpeg");

        if (! ffmpeg.existsAsFile())
            return run;

        juce::StringArray command { ffmpeg.getFullPathName(), "-nostdin", "-hide_banner", "-nostats", "-benchmark" };
        command.addArray (args);
        juce::ChildProcess child;
        const auto start = std::chrono::steady_clock::now();

        if (! child.start (command, juce::ChildProcess::wantStdOut | juce::ChildProcess::wantStdErr))
            return run;

        run.errors = child.readAllProcessOutput();
        child.waitForProcessToFinish (600000);
        run.wallSeconds = std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
        run.ok = child.getExitCode() == 0;
        return run;
    }

    /** The number after `label` in the last summary block headed `section`
        ("Integrated loudness:" / "I:", "True peak:" / "Peak:"). */
    double ffmpegSummaryValue (const juce::String& errors, const juce::String& section, const juce::String& label)
    {
        const auto block = errors.fromLastOccurrenceOf (section, false, false);
        return block.fromFirstOccurrenceOf (label, false, false).trimStart().getDoubleValue();
    }
} // namespace

namespace
{
    constexpr double tenMinutes = 600.0;

    /** A 10-min stereo 48 kHz 24-bit WAV, written once. */
    const juce::File& tenMinuteFile()
    {
        static bench::Folder folder;
        static const auto file = bench::writeSource (folder.root.getChildFile ("master.wav"), 3, tenMinutes, 0.3f);
        return file;
    }

    void setRealTimeFactor (benchmark::State& state, double audioSeconds, double elapsed)
    {
        state.counters["x_real_time"] = elapsed > 0 ? audioSeconds / elapsed : 0;
        state.SetIterationTime (elapsed);
    }
} // namespace

// "audio.analyzeFile" of a 10-min master: two SHA-256 passes, decode, gating, true peak.
static void BM_MasteringMeasurement10Min (benchmark::State& state)
{
    const auto& file = tenMinuteFile();

    for (auto _ : state)
    {
        const auto start = std::chrono::steady_clock::now();
        const auto result = measureMasteringLoudness (file, nullptr, {});
        const auto elapsed = std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
        benchmark::DoNotOptimize (result);
        state.counters["lufs"] = (double) result["integratedLufs"];
        state.counters["dbtp"] = (double) result["truePeakDbtp"];
        setRealTimeFactor (state, tenMinutes, elapsed);
    }
}
BENCHMARK (BM_MasteringMeasurement10Min)->UseManualTime()->Unit (benchmark::kMillisecond)->Iterations (3);

// libebur128 alone on the same decoded samples, in the same modes: the floor.
static void BM_Libebur128Direct10Min (benchmark::State& state)
{
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (tenMinuteFile().createInputStream().release(), true));
    const auto frames = (int) reader->lengthInSamples;
    juce::AudioBuffer<float> audio (2, frames);
    reader->read (&audio, 0, frames, 0, true, true);
    std::vector<float> interleaved ((size_t) frames * 2);
    for (int i = 0; i < frames; ++i)
        for (int c = 0; c < 2; ++c)
            interleaved[(size_t) i * 2 + (size_t) c] = audio.getSample (c, i);

    for (auto _ : state)
    {
        const auto start = std::chrono::steady_clock::now();
        auto* st = ebur128_init (2, 48000, EBUR128_MODE_I | EBUR128_MODE_TRUE_PEAK | EBUR128_MODE_HISTOGRAM);
        for (size_t at = 0; at < (size_t) frames; at += 4096)
            ebur128_add_frames_float (st, interleaved.data() + at * 2, std::min<size_t> (4096, (size_t) frames - at));
        double lufs = 0, left = 0, right = 0;
        ebur128_loudness_global (st, &lufs);
        ebur128_true_peak (st, 0, &left);
        ebur128_true_peak (st, 1, &right);
        ebur128_destroy (&st);
        const auto elapsed = std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
        state.counters["lufs"] = lufs;
        state.counters["dbtp"] = 20 * std::log10 (std::max (left, right));
        setRealTimeFactor (state, tenMinutes, elapsed);
    }
}
BENCHMARK (BM_Libebur128Direct10Min)->UseManualTime()->Unit (benchmark::kMillisecond)->Iterations (3);

// Debian ffmpeg's own BS.1770 meter on the same file, with its true peak: the figures
// (printed to 0.1) beside ours; "own_x_real_time" leaves out the program's start.
static void BM_FfmpegEbur128_10Min (benchmark::State& state)
{
    const auto& file = tenMinuteFile();

    for (auto _ : state)
    {
        const auto run = runFfmpeg ({ "-i", file.getFullPathName(), "-af", "ebur128=peak=true", "-f", "null", "-" });

        if (! run.ok)
        {
            state.SkipWithError ("ffmpeg (Debian) is not installed or failed");
            return;
        }

        state.counters["lufs"] = ffmpegSummaryValue (run.errors, "Integrated loudness:", "I:");
        state.counters["dbtp"] = ffmpegSummaryValue (run.errors, "True peak:", "Peak:");
        state.counters["own_x_real_time"] = run.ownSeconds() > 0 ? tenMinutes / run.ownSeconds() : 0;
        setRealTimeFactor (state, tenMinutes, run.wallSeconds);
    }
}
BENCHMARK (BM_FfmpegEbur128_10Min)->UseManualTime()->Unit (benchmark::kMillisecond)->Iterations (3);

namespace
{
    /** 60 s of 44.1 kHz stereo AAC-LC as ADTS, encoded once with libavcodec. */
    std::vector<std::uint8_t> minuteOfAdts()
    {
        std::vector<std::uint8_t> out;

        // The calls below that the program's decoder also makes go through its entry points.
        if (std::string error; ! ostrevane::platform::FfmpegAacDecoder::loadLibrary (error))
            return out;

        const auto* codec = avcodec_find_encoder (AV_CODEC_ID_AAC);
        auto* context = avcodec_alloc_context3 (codec);
        context->sample_rate = 44100;
        context->sample_fmt = AV_SAMPLE_FMT_FLTP;
        context->bit_rate = 128000;
        av_channel_layout_default (&context->ch_layout, 2);
        avcodec_open2 (context, codec, nullptr);
        auto* frame = av_frame_alloc();
        auto* packet = av_packet_alloc();

        const auto drain = [&]
        {
            while (avcodec_receive_packet (context, packet) == 0)
            {
                const auto length = (size_t) packet->size + 7;
                const std::uint8_t header[] { 0xFF, 0xF1, (std::uint8_t) ((1 << 6) | (4 << 2)), (std::uint8_t) ((2 << 6) | ((length >> 11) & 3)),
                                              (std::uint8_t) ((length >> 3) & 0xFF), (std::uint8_t) (((length & 7) << 5) | 0x1F), 0xFC };
                out.insert (out.end(), header, header + 7);
                out.insert (out.end(), packet->data, packet->data + packet->size);
                av_packet_unref (packet);
            }
        };

        for (int startSample = 0; startSample < 44100 * 60; startSample += context->frame_size)
        {
            frame->nb_samples = context->frame_size;
            frame->format = AV_SAMPLE_FMT_FLTP;
            frame->sample_rate = 44100;
            av_channel_layout_copy (&frame->ch_layout, &context->ch_layout);
            av_frame_get_buffer (frame, 0);
            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < frame->nb_samples; ++i)
                    reinterpret_cast<float*> (frame->data[c])[i] = 0.3f * (float) std::sin (0.02 * (startSample + i) + c);
            avcodec_send_frame (context, frame);
            av_frame_unref (frame);
            drain();
        }

        avcodec_send_frame (context, nullptr);
        drain();
        av_packet_free (&packet);
        av_frame_free (&frame);
        avcodec_free_context (&context);
        return out;
    }
}

// AAC decoding of a live stream as it arrives in 4096-byte reads.
static void BM_AacDecodeMinute (benchmark::State& state)
{
    static const auto stream = minuteOfAdts();

    for (auto _ : state)
    {
        const auto start = std::chrono::steady_clock::now();
        platform::FfmpegAacDecoder decoder;
        juce::int64 frames = 0;
        decoder.onOutput = [&frames] (const float*, int n, int, double) { frames += n; };
        for (size_t at = 0; at < stream.size(); at += 4096)
            decoder.decode (stream.data() + at, std::min<size_t> (4096, stream.size() - at));
        const auto elapsed = std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
        benchmark::DoNotOptimize (frames);
        setRealTimeFactor (state, 60.0, elapsed);
    }
}
BENCHMARK (BM_AacDecodeMinute)->UseManualTime()->Unit (benchmark::kMillisecond)->Iterations (5);

// `ffmpeg -i in.aac -f null -` on the same ADTS bytes written to a file: the same
// decoder, so the ratio to BM_AacDecodeMinute is our framing and copying (and, by wall
// time, ffmpeg's start; "own_x_real_time" is ffmpeg's own timing without it).
static void BM_FfmpegAacDecodeMinute (benchmark::State& state)
{
    static const auto stream = minuteOfAdts();
    bench::Folder folder;
    const auto file = folder.root.getChildFile ("in.aac");
    file.replaceWithData (stream.data(), stream.size());

    for (auto _ : state)
    {
        const auto run = runFfmpeg ({ "-i", file.getFullPathName(), "-f", "null", "-" });

        if (! run.ok)
        {
            state.SkipWithError ("ffmpeg (Debian) is not installed or failed");
            return;
        }

        state.counters["own_x_real_time"] = run.ownSeconds() > 0 ? 60.0 / run.ownSeconds() : 0;
        setRealTimeFactor (state, 60.0, run.wallSeconds);
    }
}
BENCHMARK (BM_FfmpegAacDecodeMinute)->UseManualTime()->Unit (benchmark::kMillisecond)->Iterations (5);
