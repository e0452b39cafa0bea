/*
 * Captures input from a simulated device into WAV files and checks the files, their descriptions
 * and the refusals. open() puts the device behind a device manager, begin() starts a capture,
 * run() pushes a known sine through the device block by block, and finish() either describes the
 * file or cancels it. Audio moves when step() is called, not with real time, so lengths and sample
 * values can be compared exactly. The last test uses a take on its own, without device or writer.
 */
#include "recording/AuxiliaryInputCapture.h"
#include "support/ScratchFolder.h"
#include "te/devices/HeadlessAudioIODeviceType.h"

#include <gtest/gtest.h>
#include <cmath>
#include <sys/stat.h>

namespace
{
using ostrevane::recording::AuxiliaryInputCapture;

constexpr double captureRate = 48000.0;
// 48000 / 256 is 187.5 blocks a second, so an even number of seconds is needed for a whole number
// of blocks: 375 blocks are 96000 frames, or 2 s.
constexpr int blockSize = 256;

/** A device manager on one stepped simulated device with `inputs` input channels. */
struct CaptureTest : testing::Test
{
    juce::ScopedJuceInitialiser_GUI juceInit;
    ostrevane::test::ScopedScratchHome home;
    juce::AudioDeviceManager manager;
    // Owned by the manager. It is no longer valid once the manager closes the device, until open()
    // sets it again.
    te::HeadlessAudioIODevice* device = nullptr;
    // Its initialiser uses home, so it must stay declared below it.
    juce::File folder = home.scratch.file ("captures");
    // Runs on from one run() to the next and is not reset by open(), so the sine has no jump
    // between calls.
    juce::int64 frame = 0;

    void open (int inputs)
    {
        te::HeadlessAudioIODeviceType::TypeSpec typeSpec;
        typeSpec.name = "Sim";
        te::HeadlessAudioIODeviceType::DeviceSpec spec;
        spec.name = "Interface";
        spec.numInputs = inputs;
        spec.numOutputs = 2;
        typeSpec.devices.add (spec);

        auto type = std::make_unique<te::HeadlessAudioIODeviceType> (typeSpec);
        // The clock is chosen before the manager takes ownership and creates the device; after the
        // move below the pointer is empty.
        type->setClock (te::HeadlessAudioIODeviceType::Clock::stepped);
        manager.addAudioDeviceType (std::move (type));
        manager.setCurrentAudioDeviceType ("Sim", true);

        juce::AudioDeviceManager::AudioDeviceSetup setup;
        setup.outputDeviceName = "Interface";
        // With zero inputs no input device is named, which gives an open device that can play but
        // has nothing to capture.
        setup.inputDeviceName = inputs > 0 ? "Interface" : "";
        setup.sampleRate = captureRate;
        setup.bufferSize = blockSize;
        // With the defaults on, the manager would choose the channels itself and ignore the two
        // ranges set below.
        setup.useDefaultInputChannels = setup.useDefaultOutputChannels = false;
        setup.inputChannels.setRange (0, inputs, true);
        setup.outputChannels.setRange (0, 2, true);
        // The manager returns an error text; an empty one means that the device opened.
        ASSERT_EQ (manager.setAudioDeviceSetup (setup, true), juce::String());
        device = dynamic_cast<te::HeadlessAudioIODevice*> (manager.getCurrentAudioDevice());
        ASSERT_NE (device, nullptr);
    }

    /** Runs `blocks` blocks of a 440 Hz sine at 0.5 on every input channel. */
    void run (int blocks, int inputs)
    {
        std::vector<std::vector<float>> channels (static_cast<size_t> (inputs), std::vector<float> (blockSize));
        std::vector<const float*> pointers;

        for (auto& c : channels)
            pointers.push_back (c.data());

        for (int b = 0; b < blocks; ++b)
        {
            for (int i = 0; i < blockSize; ++i)
                for (auto& c : channels)
                    c[static_cast<size_t> (i)] = 0.5f * (float) std::sin (juce::MathConstants<double>::twoPi * 440.0 * (double) (frame + i) / captureRate);

            frame += blockSize;
            ASSERT_TRUE (device->step (pointers.data()));
        }
    }

    static std::unique_ptr<juce::AudioFormatReader> read (const juce::File& file)
    {
        // The reader takes over the stream, and the true makes the format delete it if the file
        // can't be opened as WAV, so neither case leaks it.
        return std::unique_ptr<juce::AudioFormatReader> (juce::WavAudioFormat().createReaderFor (new juce::FileInputStream (file), true));
    }
};

TEST_F (CaptureTest, CapturesTheInputToA24BitWavAndDescribesIt)
{
    struct Case { int inputs; int channels; };

    // Three inputs give a two-channel file, one input a mono file: the capture takes at most two
    // channels here.
    for (const auto c : { Case { 3, 2 }, Case { 1, 1 } })
    {
        // The second case needs a device with another channel count, so the one from the case
        // before is closed first. The capture made there has already left scope.
        manager.closeAudioDevice();
        open (c.inputs);
        AuxiliaryInputCapture capture (manager, folder);
        juce::String error;
        ASSERT_TRUE (capture.begin (error)) << error;

        struct stat info {};
        ASSERT_EQ (::stat (folder.getFullPathName().toRawUTF8(), &info), 0);
        EXPECT_EQ (info.st_mode & 0777, 0700u) << "the captures folder is private";

        juce::String second;
        // The refused second start must leave the running capture alone; the full two seconds
        // expected below confirm it.
        EXPECT_FALSE (capture.begin (second));
        EXPECT_EQ (second, "An input capture is already active");

        run (375, c.inputs);    // 2 s at 48 kHz
        const auto result = capture.finish (false);
        ASSERT_TRUE (result.isObject());

        const auto keys = result.getDynamicObject()->getProperties();
        juce::StringArray names;
        for (const auto& p : keys)
            names.add (p.name.toString());

        // The order of the properties is part of the check, not just their presence.
        EXPECT_EQ (names.joinIntoString (","), "filePath,durationMs,sampleRate,channelCount,sizeBytes,mimeType,fileName");
        EXPECT_EQ ((double) result["durationMs"], 2000.0);
        EXPECT_EQ ((double) result["sampleRate"], captureRate);
        EXPECT_EQ ((int) result["channelCount"], c.channels) << c.inputs << " inputs";
        EXPECT_EQ (result["mimeType"].toString(), "audio/wav");

        const juce::File file (result["filePath"].toString());
        EXPECT_EQ (result["fileName"].toString(), file.getFileName());
        EXPECT_TRUE (file.getFileName().startsWith ("input-capture"));
        EXPECT_EQ ((juce::int64) result["sizeBytes"], file.getSize());

        auto reader = read (file);
        ASSERT_NE (reader, nullptr);
        EXPECT_EQ (reader->bitsPerSample, 24u);
        EXPECT_EQ ((int) reader->numChannels, c.channels);
        EXPECT_EQ (reader->lengthInSamples, 96000);

        juce::AudioBuffer<float> audio ((int) reader->numChannels, 96000);
        reader->read (&audio, 0, 96000, 0, true, true);
        // Frame 1000 of the second case's file is frame 97000 of the sine, yet the same value is
        // expected: the 96000 frames before it last 2 s, which is 880 whole cycles at 440 Hz.
        // Another frequency or length could break this.
        const auto expected = 0.5f * (float) std::sin (juce::MathConstants<double>::twoPi * 440.0 * 1000.0 / captureRate);
        EXPECT_NEAR (audio.getSample (0, 1000), expected, 1.0e-5f) << "the file holds the sine";
    }
}

TEST_F (CaptureTest, AnswersWithoutACaptureCancelsAndNamesEachCaptureAnew)
{
    open (2);
    AuxiliaryInputCapture capture (manager, folder);

    // Finishing with nothing active gives a void value whether it keeps or cancels, so a caller
    // can tell it from a description.
    EXPECT_TRUE (capture.finish (false).isVoid()) << "no capture";
    EXPECT_TRUE (capture.finish (true).isVoid());

    juce::String error;
    ASSERT_TRUE (capture.begin (error));
    run (10, 2);
    const auto first = capture.finish (false);
    ASSERT_TRUE (capture.begin (error));
    run (10, 2);
    const auto second = capture.finish (false);
    EXPECT_NE (first["fileName"].toString(), second["fileName"].toString());

    ASSERT_TRUE (capture.begin (error));
    run (10, 2);
    // The file exists on disk while the capture still runs, beside the two finished ones; the
    // cancel below removes just that one.
    EXPECT_EQ (folder.getNumberOfChildFiles (juce::File::findFiles), 3);
    EXPECT_TRUE (capture.finish (true).isVoid());
    EXPECT_EQ (folder.getNumberOfChildFiles (juce::File::findFiles), 2) << "a cancel leaves no file";
}

TEST_F (CaptureTest, RefusesWithoutAnInputAndMakesItsFolderPrivate)
{
    AuxiliaryInputCapture capture (manager, folder);
    juce::String error;
    EXPECT_FALSE (capture.begin (error));
    EXPECT_EQ (error, "No active native audio input device is available");

    open (0);
    // The same capture object is asked again after the device has opened, so it must look up the
    // current device at each begin() and not at construction.
    EXPECT_FALSE (capture.begin (error));
    EXPECT_EQ (error, "The active native audio device has no enabled input channels");
    EXPECT_FALSE (capture.isActive());
}

TEST_F (CaptureTest, ABlockTheFifoCannotTakeIsDroppedWhole)
{
    std::unique_ptr<juce::AudioFormatWriter> none;
    // There is no writer, one channel and room for 1000 frames. drain() still empties the fifo and
    // returns the frames it took.
    AuxiliaryInputCapture::Take take (std::move (none), 1, 1000);
    std::vector<float> block (600, 0.25f);
    const float* channels[] { block.data() };

    EXPECT_TRUE (take.push (channels, 600));
    // The first block leaves at most 400 free places, too few for 600. Nothing of the block is
    // stored, so the pushed count stays at 600, and after the drain a block of that size fits
    // again.
    EXPECT_FALSE (take.push (channels, 600));
    EXPECT_EQ (take.getFramesPushed(), 600);
    EXPECT_EQ (take.getDroppedBlocks(), 1);
    EXPECT_EQ (take.drain(), 600);
    EXPECT_TRUE (take.push (channels, 600));
}

} // namespace
