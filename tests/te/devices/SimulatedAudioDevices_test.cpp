/*
 * Checks simulated audio devices from their JSON description down to the samples they deliver. The
 * parser returns type specs, or an error and no types; describedType passes the first spec to a
 * HeadlessAudioIODeviceType, which creates the devices. Tests that look at samples select the
 * stepped clock, open a device, start a RampCallback and run each block by hand, so the expected
 * values follow from the sample index. The capture file is a static setting shared by the types,
 * so the test that sets it also clears it.
 */
#include "support/ScratchFolder.h"
#include "te/devices/SimulatedAudioDescription.h"

#include <gtest/gtest.h>

namespace
{
using namespace te;
using Kind = HeadlessAudioIODeviceType::Signal::Kind;

TEST (SimulatedAudioDescription, ReadsTypesDevicesAndTheirDefaults)
{
    const auto description = parseSimulatedAudioDescription (R"({"types": [
        {"name": "Windows Audio", "outputLatency": 96, "devices": [
            {"name": "Speakers", "outputs": 2},
            {"name": "Mic", "inputs": 1, "bufferSizes": [64, 480], "signal": {"loopback": {"delaySamples": 10}}}]},
        {"name": "ASIO", "separateInputsAndOutputs": false, "scanDelayMs": 7, "workerBuilt": true,
         "devices": [{"name": "Box", "inputs": 2, "outputs": 2, "controlPanel": "changed", "openError": "busy",
                      "signal": {"sine": {"hz": 440, "peak": 0.5}}}]}]})");

    ASSERT_TRUE (description.error.isEmpty()) << description.error;
    ASSERT_EQ (description.types.size(), 2);

    const auto& wasapi = description.types[0];
    EXPECT_EQ (wasapi.name, "Windows Audio");
    EXPECT_TRUE (wasapi.separateInputsAndOutputs);
    // Speakers lists neither rates nor buffer sizes, so this and the next check show the parser's
    // defaults. Of those sizes 256 is the preferred one.
    EXPECT_EQ (wasapi.devices[0].sampleRates, (juce::Array<double> { 44100.0, 48000.0 }));
    EXPECT_EQ (wasapi.devices[0].bufferSizes, (juce::Array<int> { 128, 256, 512 }));
    EXPECT_EQ (wasapi.devices[0].defaultBufferSize, 256);
    EXPECT_EQ (wasapi.devices[0].outputLatencySamples, 96) << "type keys are the devices' defaults";
    EXPECT_EQ (wasapi.devices[0].numInputs, 0);
    EXPECT_EQ (wasapi.devices[1].defaultBufferSize, 64) << "the first size when 256 is not listed";
    EXPECT_EQ (wasapi.devices[1].signal.kind, Kind::loopback);
    EXPECT_EQ (wasapi.devices[1].signal.delaySamples, 10);

    const auto& asio = description.types[1];
    EXPECT_FALSE (asio.separateInputsAndOutputs);
    EXPECT_EQ (asio.scanDelayMs, 7);
    EXPECT_TRUE (asio.workerBuilt);
    EXPECT_EQ (asio.devices[0].controlPanel, "changed");
    EXPECT_EQ (asio.devices[0].openError, "busy");
    EXPECT_EQ (asio.devices[0].signal.kind, Kind::sine);
    EXPECT_DOUBLE_EQ (asio.devices[0].signal.hz, 440.0);
}

TEST (SimulatedAudioDescription, AnUnreadableDescriptionGivesNoTypesAndAReason)
{
    // Each text fails one level deeper: the JSON itself, the top object, a type, then a device. A
    // single nameless device discards the whole description.
    const struct { const char* text; const char* reason; } cases[] {
        { "{not json",                                            "not JSON" },
        { R"({"devices": []})",                                   "no \"types\" array" },
        { R"({"types": [{"devices": []}]})",                      "a type has no \"name\"" },
        { R"({"types": [{"name": "X", "devices": [{"inputs": 2}]}]})", "a device of 'X' has no \"name\"" },
    };

    for (const auto& c : cases)
    {
        const auto d = parseSimulatedAudioDescription (c.text);
        EXPECT_TRUE (d.types.isEmpty()) << c.text;
        // Only the start is compared, so the error may go on with further detail after the reason.
        EXPECT_TRUE (d.error.startsWith (c.reason)) << c.text << " gave " << d.error;
    }
}

// The error is not looked at here. If the description cannot be read, the array is empty and
// getFirst returns a default-constructed spec, so a mistake in the JSON shows up later in the
// test.
HeadlessAudioIODeviceType::TypeSpec describedType (const char* json)
{
    return parseSimulatedAudioDescription (json).types.getFirst();
}

TEST (SimulatedAudioDevices, ListInputsAndOutputsByTheirChannelsAndReportWhatWasDescribed)
{
    HeadlessAudioIODeviceType type (describedType (R"({"types": [{"name": "Sim", "devices": [
        {"name": "Out", "outputs": 2, "outputLatency": 960, "sampleRates": [48000], "bufferSizes": [480]},
        {"name": "In", "inputs": 2, "inputLatency": 480}]}]})"));

    EXPECT_EQ (type.getTypeName(), "Sim");
    EXPECT_TRUE (type.hasSeparateInputsAndOutputs());
    // A device is listed by the channels it has: Out has no inputs and In has no outputs, so each
    // appears in one list only.
    EXPECT_EQ (type.getDeviceNames (false), juce::StringArray ("Out"));
    EXPECT_EQ (type.getDeviceNames (true), juce::StringArray ("In"));

    // One device is made from two described ones. Its input channels and latency come from In and
    // its output channels and latency from Out.
    std::unique_ptr<juce::AudioIODevice> device (type.createDevice ("Out", "In"));
    ASSERT_NE (device, nullptr);
    EXPECT_EQ (device->getTypeName(), "Sim");
    EXPECT_EQ (device->getInputChannelNames().size(), 2);
    EXPECT_EQ (device->getOutputChannelNames().size(), 2);
    // The channel sets are bit masks, so 3 means channels 0 and 1. Only Out lists a buffer size of
    // 480, while In keeps the defaults, yet the pair opens at that size.
    EXPECT_TRUE (device->open (3, 3, 48000.0, 480).isEmpty());
    EXPECT_EQ (device->getInputLatencyInSamples(), 480);
    EXPECT_EQ (device->getOutputLatencyInSamples(), 960);
    EXPECT_EQ (device->getCurrentBufferSizeSamples(), 480);

    EXPECT_EQ (type.createDevice ("Nope", {}), nullptr);
}

TEST (SimulatedAudioDevices, OpenErrorsAndControlPanelsAreScripted)
{
    HeadlessAudioIODeviceType type (describedType (R"({"types": [{"name": "Sim", "devices": [
        {"name": "Out", "outputs": 2, "controlPanel": "changed"},
        {"name": "Busy", "inputs": 2, "openError": "Device is held by another program"}]}]})"));

    std::unique_ptr<juce::AudioIODevice> both (type.createDevice ("Out", "Busy"));
    // An error on the input side fails the whole open, although the output alone would work. JUCE
    // reports success as an empty string, so the text itself is the failure.
    EXPECT_EQ (both->open (3, 3, 44100.0, 256), "Device is held by another program");

    std::unique_ptr<juce::AudioIODevice> alone (type.createDevice ("Out", {}));
    EXPECT_TRUE (alone->open (0, 3, 44100.0, 256).isEmpty());
    EXPECT_TRUE (alone->hasControlPanel());
    EXPECT_TRUE (alone->showControlPanel());
    EXPECT_EQ (alone->getInputChannelNames().size(), 0) << "an output opened alone hears nothing";
}

/** Runs the device's stepped clock with a callback that writes a ramp and keeps what
    the inputs heard. */
struct RampCallback : juce::AudioIODeviceCallback
{
    // Writes a ramp that continues across blocks: channel 0 gets 1, 2, 3 and so on, and any other
    // channel the negative. Starting at 1 keeps the signal apart from silence, and whole numbers
    // this small are exact as floats, so the tests can compare them for equality.
    void audioDeviceIOCallbackWithContext (const float* const* ins, int numIns, float* const* outs, int numOuts,
                                           int numSamples, const juce::AudioIODeviceCallbackContext&) override
    {
        for (int i = 0; i < numSamples; ++i)
        {
            for (int ch = 0; ch < numOuts; ++ch)
                outs[ch][i] = (float) (next + i + 1) * (ch == 0 ? 1.0f : -1.0f);

            // There are three vectors in heard, so a device used with this callback must not have
            // more than three active inputs.
            for (int ch = 0; ch < numIns; ++ch)
                heard[(size_t) ch].push_back (ins[ch][i]);
        }

        // Advances only after the block is written, since the loop above adds i to it. With blocks
        // of 128, the second block starts at the value 129.
        next += numSamples;
    }

    void audioDeviceAboutToStart (juce::AudioIODevice*) override {}
    void audioDeviceStopped() override {}

    int next = 0;
    std::vector<float> heard[3];
};

TEST (SimulatedAudioDevices, ALoopbackInputReturnsTheOutputExactlyNSamplesLater)
{
    // The delays cover none at all, less than one block of 128, more than two blocks, and 4800
    // samples, which is 37.5 blocks.
    for (int delay : { 0, 1, 96, 300, 4800 })
    {
        HeadlessAudioIODeviceType type (describedType ((R"({"types": [{"name": "Sim", "separateInputsAndOutputs": false, "devices": [
            {"name": "Loop", "inputs": 3, "outputs": 2, "signal": {"loopback": {"delaySamples": )" + juce::String (delay) + "}}}]}]}").toRawUTF8()));
        type.setClock (HeadlessAudioIODeviceType::Clock::stepped);

        std::unique_ptr<juce::AudioIODevice> device (type.createDevice ("Loop", "Loop"));
        // Mask 7 opens three inputs against two outputs, which leaves one input without an output
        // of the same index.
        ASSERT_TRUE (device->open (7, 3, 48000.0, 128).isEmpty());
        RampCallback ramp;
        device->start (&ramp);

        // Sixty blocks make 7680 samples, so even the longest delay leaves 2880 samples in which
        // the ramp is heard.
        for (int block = 0; block < 60; ++block)
            static_cast<HeadlessAudioIODevice&> (*device).step();

        device->stop();

        for (size_t t = 0; t < ramp.heard[0].size(); ++t)
        {
            // Output sample t is t + 1 on channel 0 and its negative on channel 1.
            const auto source = (juce::int64) t - delay;
            // An input can only return output from an earlier block, as the current one is not
            // written yet when the inputs are read. With a delay of 1, sample 128 hears sample
            // 127, which is 128, but sample 5 would need sample 4 of its own block and is silent.
            // A delay of 0 therefore gives silence throughout.
            const auto written = source >= 0 && (source / 128) < ((juce::int64) t / 128) ? (float) (source + 1) : 0.0f;
            ASSERT_EQ (ramp.heard[0][t], written) << "delay " << delay << " at " << t;
            ASSERT_EQ (ramp.heard[1][t], -written) << "delay " << delay << " at " << t;
            ASSERT_EQ (ramp.heard[2][t], -written) << "a channel beyond the outputs hears the last output";
        }
    }
}

TEST (SimulatedAudioDevices, ConstantAndSineInputsFillEveryChannel)
{
    HeadlessAudioIODeviceType type (describedType (R"({"types": [{"name": "Sim", "separateInputsAndOutputs": false, "devices": [
        {"name": "C", "inputs": 2, "outputs": 2, "signal": {"constant": 0.25}},
        {"name": "S", "inputs": 2, "outputs": 2, "signal": {"sine": {"hz": 1000, "peak": 0.5}}}]}]})"));
    type.setClock (HeadlessAudioIODeviceType::Clock::stepped);

    for (auto name : { "C", "S" })
    {
        std::unique_ptr<juce::AudioIODevice> device (type.createDevice (name, name));
        ASSERT_TRUE (device->open (3, 3, 48000.0, 128).isEmpty());
        RampCallback ramp;
        device->start (&ramp);
        static_cast<HeadlessAudioIODevice&> (*device).step();
        device->stop();

        for (int ch = 0; ch < 2; ++ch)
        {
            const auto& heard = ramp.heard[(size_t) ch];
            ASSERT_EQ (heard.size(), 128u);

            // A 1000 Hz sine at 48 kHz has 48 samples to a cycle, so sample 12 is a quarter of the
            // way through and should reach the peak of 0.5. This also fixes the phase, which
            // starts at zero with the first sample.
            if (juce::String (name) == "C")
                EXPECT_EQ (heard[5], 0.25f);
            else
                EXPECT_NEAR (heard[12], 0.5 * std::sin (juce::MathConstants<double>::twoPi * 1000.0 * 12 / 48000.0), 1.0e-6);
        }
    }
}

TEST (SimulatedAudioDevices, EveryStartCapturesTheOutputToAFloatWav)
{
    ostrevane::test::ScratchFolder scratch;
    const auto file = scratch.file ("capture.wav");
    // Set before the type and its device are created, so that the start below finds the path.
    HeadlessAudioIODeviceType::setCaptureFile (file.getFullPathName());

    {
        // The type and the device exist only inside this scope, so both are gone before the file
        // is opened for reading.
        HeadlessAudioIODeviceType type (describedType (R"({"types": [{"name": "Sim", "separateInputsAndOutputs": false, "devices": [
            {"name": "Out", "outputs": 2}]}]})"));
        type.setClock (HeadlessAudioIODeviceType::Clock::stepped);
        std::unique_ptr<juce::AudioIODevice> device (type.createDevice ("Out", {}));
        ASSERT_TRUE (device->open (0, 3, 48000.0, 128).isEmpty());
        RampCallback ramp;
        device->start (&ramp);

        for (int block = 0; block < 10; ++block)
            static_cast<HeadlessAudioIODevice&> (*device).step();

        device->stop();
    }

    // The setting would otherwise outlast this test, and devices started later in the same process
    // would still have a capture file.
    HeadlessAudioIODeviceType::setCaptureFile ({});

    juce::WavAudioFormat wav;
    // The reader takes over the released stream. Passing true has the stream deleted even when no
    // reader can be made from it.
    std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (file.createInputStream().release(), true));
    ASSERT_NE (reader, nullptr);
    EXPECT_TRUE (reader->usesFloatingPointData);
    EXPECT_EQ (reader->bitsPerSample, 32u);
    EXPECT_EQ (reader->numChannels, 2u);
    EXPECT_EQ (reader->sampleRate, 48000.0);
    // Ten blocks of 128 frames.
    ASSERT_EQ (reader->lengthInSamples, 1280);

    juce::AudioBuffer<float> read (2, 1280);
    reader->read (&read, 0, 1280, 0, true, true);

    for (int i = 0; i < 1280; ++i)
    {
        // Exact comparison works because 32-bit float samples are stored without rounding or
        // scaling to an integer range.
        ASSERT_EQ (read.getSample (0, i), (float) (i + 1));
        ASSERT_EQ (read.getSample (1, i), -(float) (i + 1));
    }
}

TEST (SimulatedAudioDevices, EveryBlockFeedsTheIoStatisticsAndDroppedBlocksShowAsARealDriverRecordsThem)
{
    // Twelve periods are stepped in each case. With every third lost, periods 3, 6, 9 and 12 are
    // missing, which gives 8 calls and 4 xruns. A loss is noticed by the packet after it, so only
    // the first three are counted as lost. After a stall the remaining periods bring neither calls
    // nor xruns.
    const struct { const char* name; int drop, stall; juce::int64 calls; int xruns, lost; } cases[] {
        { "a clean device",             0, 0, 12, 0, 0 },
        { "every third period lost",    3, 0,  8, 4, 3 },   // the fourth loss has no packet after it yet
        { "stalled after five blocks",  0, 5,  5, 0, 0 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        HeadlessAudioIODeviceType type (describedType ((R"({"types": [{"name": "Sim", "separateInputsAndOutputs": false, "devices": [
            {"name": "Box", "inputs": 2, "outputs": 2, "dropEveryBlocks": )" + juce::String (c.drop)
            + R"(, "stallAfterBlocks": )" + juce::String (c.stall) + "}]}]}").toRawUTF8()));
        type.setClock (HeadlessAudioIODeviceType::Clock::stepped);

        std::unique_ptr<juce::AudioIODevice> device (type.createDevice ("Box", "Box"));
        ASSERT_TRUE (device->open (3, 3, 48000.0, 128).isEmpty());
        auto& box = static_cast<HeadlessAudioIODevice&> (*device);
        RampCallback ramp;
        device->start (&ramp);

        for (int period = 0; period < 12; ++period)
            box.step();

        // The ramp advances by 128 for each callback, so the division gives the number of calls.
        EXPECT_EQ ((juce::int64) ramp.next / 128, c.calls) << "callbacks heard";
        EXPECT_TRUE (device->isPlaying()) << "a stalled driver still says it plays";
        EXPECT_EQ (device->getXRunCount(), c.xruns);

        const auto& stats = *box.getStatsBlock();
        EXPECT_TRUE (stats.capture.opened.load());
        EXPECT_EQ (stats.capture.rate.load(), 48000);
        // The client buffer holds two blocks of 128 frames.
        EXPECT_EQ (stats.render.clientBufferFrames.load(), 256);
        EXPECT_EQ (stats.capture.starts.load(), 1);
        EXPECT_EQ (stats.capture.packets.load(), c.calls);
        EXPECT_EQ (stats.capture.frames.load(), c.calls * 128);
        // A discontinuity flagged on a stream's first packet does not stand for a lost period, so
        // those are subtracted before comparing.
        EXPECT_EQ (stats.capture.discontinuityPackets.load() - stats.capture.firstPacketDiscontinuities.load(), c.lost)
            << "the packet after each lost period";
        EXPECT_EQ (stats.capture.positionGaps.load(), c.lost);
        // Each gap is one whole period, so three losses make 384 frames.
        EXPECT_EQ (stats.capture.positionGapFrames.load(), c.lost * 128);
        EXPECT_EQ (stats.render.renderWrites.load(), c.calls);
        EXPECT_EQ (stats.render.starvedWrites.load(), c.lost) << "the write after each lost period found the buffer empty";
        EXPECT_EQ (stats.capture.shortCallbackReads.load(), 0);
        device->stop();
    }

    const auto described = parseSimulatedAudioDescription (R"({"types": [{"name": "Sim", "dropEveryBlocks": 7, "devices": [
        {"name": "A", "outputs": 2}, {"name": "B", "outputs": 2, "stallAfterBlocks": 40, "dropEveryBlocks": 0}]}]})");
    ASSERT_EQ (described.types.size(), 1);
    EXPECT_EQ (described.types[0].devices[0].dropEveryBlocks, 7) << "a type key is its devices' default";
    // An explicit 0 overrides the type's 7. The parser must tell a key that is present with the
    // value 0 from one that is absent, or a device could not opt out of its type's default.
    EXPECT_EQ (described.types[0].devices[1].dropEveryBlocks, 0);
    EXPECT_EQ (described.types[0].devices[1].stallAfterBlocks, 40);
}
} // namespace
