#include "support/SessionBridge.h"

#include "te/AudioTrack.h"
#include "te/WaveAudioClip.h"
#include "te/devices/SimulatedAudioDescription.h"

#include <cmath>

namespace
{
using namespace ostrevane::test;

/** An interface whose inputs hear its outputs 480 samples later, while it reports 64
    samples of input and 96 of output latency: calibration finds 320 it does not report. */
constexpr const char* loopbackTypes = R"({"types": [
    {"name": "Sim", "separateInputsAndOutputs": false, "devices": [
        {"name": "Loop", "inputs": 2, "outputs": 2, "inputLatency": 64, "outputLatency": 96,
         "bufferSizes": [256], "defaultBufferSize": 256, "signal": {"loopback": {"delaySamples": 480}}}]}]})";

struct LoopbackTypes
{
    LoopbackTypes()     { te::setDescribedAudioTypes (te::parseSimulatedAudioDescription (loopbackTypes).types); }
    ~LoopbackTypes()    { te::setDescribedAudioTypes (std::nullopt); }
};

struct TakeLatency : LoopbackTypes, SessionBridge
{
    static constexpr double rate = 48000.0;
    static constexpr juce::int64 played[] { 24000, 48000, 72000 };

    const juce::String source = "1700000000021", take = "1700000000022";

    /** The frames at which a signal rises above half scale, once per rise. */
    static std::vector<juce::int64> onsets (const float* samples, juce::int64 length, juce::int64 step = 1)
    {
        std::vector<juce::int64> found;
        bool above = false;

        for (juce::int64 i = 0; i < length; ++i)
        {
            const auto now = std::abs (samples[i]) > 0.5f;

            if (now && ! above)
                found.push_back (i * step);

            above = now;
        }

        return found;
    }

    void SetUp() override
    {
        ASSERT_TRUE ((bool) call ("devices.prepareSessionAudio",
                                  json (R"({"inputDeviceId": "Loop", "outputDeviceId": "Loop", "sampleRate": 48000})"))["success"]);

        bridge.clearLines();
        ASSERT_TRUE ((bool) call ("latency.calibrate")["started"]);
        ASSERT_TRUE (bridge.pumpUntil ([this] { return ! lastEvent ("latencyCalibrationResult").isVoid(); }));
        ASSERT_EQ ((int) lastEvent ("latencyCalibrationResult")["residualSamples"], 320);
        call ("latency.setManualRegionShiftEnabled", json (R"({"enabled": true})"));

        // Impulses played from one track; the other records them, muted so that it
        // does not hear itself through the loop.
        ASSERT_TRUE (call ("tracks.create", json (R"({"id": ")" + source + R"(", "type": "audio"})")).isObject());
        ASSERT_TRUE (call ("tracks.create", json (R"({"id": ")" + take + R"(", "type": "audio"})")).isObject());

        const auto file = home.scratch.file ("impulses.wav");
        {
            juce::AudioBuffer<float> audio (2, 96000);
            audio.clear();

            for (auto frame : played)
                for (int ch = 0; ch < 2; ++ch)
                    audio.setSample (ch, (int) frame, 0.9f);

            auto stream = file.createOutputStream();
            std::unique_ptr<juce::AudioFormatWriter> writer (juce::WavAudioFormat().createWriterFor (stream.get(), rate, 2, 24, {}, 0));
            ASSERT_NE (writer, nullptr);
            stream.release();
            writer->writeFromAudioSampleBuffer (audio, 0, audio.getNumSamples());
        }

        ASSERT_NE (engine().findTrackById (source)->insertWaveClip ("impulses", file, { { te::TimePosition(), te::TimeDuration::fromSeconds (2.0) }, {} }), nullptr);
        call ("tracks.setMute", json (R"({"trackId": ")" + take + R"(", "muted": true})"));
        call ("tracks.setArm", json (R"({"trackId": ")" + take + R"(", "armed": true})"));
    }

    ostrevane::engine::EngineManager& engine()  { return bridge.window().getWorkstation().getEngineManager(); }
    te::Edit& edit()                    { return *engine().getEdit(); }
};

// The take is placed by the round trip the device reports, and the region shift moves it
// by what calibration found beyond that. A take at 0 cannot move earlier, so it gives up
// its first frames instead: either way every impulse lands on the frame it was played.
TEST_F (TakeLatency, ATakeAtZeroLandsOnTheFramesItWasPlayedAtInItsAudioAndItsLiveBins)
{
    ASSERT_FALSE (call ("recording.start", json (R"({"peakIntervalMs": 1})")).hasProperty ("error"));
    ASSERT_TRUE (bridge.window().getWorkstation().getRecordingManager().isRecording());
    ASSERT_TRUE (BridgeHarness::pumpUntil ([this] { return edit().getTransport().getPosition().inSeconds() > 1.7; }));

    bridge.clearLines();
    call ("recording.stop");
    ASSERT_TRUE (BridgeHarness::pumpUntil ([this] { return lastEvent ("recordingComplete").isObject(); }));
    const auto done = lastEvent ("recordingComplete");
    ASSERT_TRUE ((bool) done["isAudio"]) << juce::JSON::toString (done);

    auto* clip = dynamic_cast<te::WaveAudioClip*> (engine().findTrackById (take)->getClips().getLast());
    ASSERT_NE (clip, nullptr);
    const auto position = clip->getPosition();
    EXPECT_EQ (position.getStart().inSeconds(), 0.0);
    const auto startFrame = std::llround (position.getStart().inSeconds() * rate);
    const auto offsetFrames = std::llround (position.getOffset().inSeconds() * rate);
    EXPECT_EQ (offsetFrames, 480) << "the device's 160 and the calibrated 320";

    std::unique_ptr<juce::AudioFormatReader> reader (juce::WavAudioFormat().createReaderFor (new juce::FileInputStream (juce::File (done["filePath"].toString())), true));
    ASSERT_NE (reader, nullptr);
    juce::AudioBuffer<float> audio ((int) reader->numChannels, (int) reader->lengthInSamples);
    reader->read (&audio, 0, audio.getNumSamples(), 0, true, true);

    std::vector<juce::int64> landed;
    for (const auto frame : onsets (audio.getReadPointer (0), audio.getNumSamples()))
        landed.push_back (startFrame + frame - offsetFrames);

    EXPECT_EQ (landed, std::vector<juce::int64> (std::begin (played), std::end (played)));

    // The live bins (48 frames each) begin on the clip's first frame as the take made
    // it, before the shift trimmed 320 frames off its start: 6 whole bins of it.
    const auto* bins = bridge.window().getWorkstation().getRecordingManager().findLivePeaks ((juce::int64) engine().findTrackById (take)->itemID.getRawID());
    ASSERT_NE (bins, nullptr);
    const auto count = bins->readableBinCount();
    const auto& maxes = bins->planes[ostrevane::regions::LivePeakBuffer::leftMax];
    std::vector<juce::int64> binned;

    for (const auto bin : onsets (maxes.data(), count))
        binned.push_back (bin - 6);

    std::vector<juce::int64> expected;
    for (const auto frame : played)
        expected.push_back (frame / 48);

    EXPECT_EQ (binned, expected);
}

} // namespace
