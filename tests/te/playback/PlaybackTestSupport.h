#pragma once

#include "support/ScratchFolder.h"
#include "support/Waiting.h"
#include "te/DeviceManager.h"
#include "te/Edit.h"
#include "te/Engine.h"
#include "te/playback/DeviceCallback.h"
#include "te/playback/EditPlaybackContext.h"
#include "te/playback/TransportControl.h"

#include <vector>

namespace ostrevane::test
{

struct NoDeviceBehaviour : te::EngineBehaviour
{
    bool autoInitialiseDeviceManager() override     { return false; }
    int getNumberOfGraphThreads() override          { return 0; }
};

struct WarningCollector : te::UIBehaviour
{
    void showWarningMessage (const juce::String& m) override   { warnings.add (m); }
    juce::StringArray warnings;
};

/** The engine's callback driven by hand: every step() is one device block of
    `blockSize` frames at `sampleRate`, its output kept for inspection. */
struct SteppedDevice
{
    explicit SteppedDevice (te::DeviceCallback& c, double rate = 48000.0, int block = 480)
        : callback (c), sampleRate (rate), blockSize (block), output (2, block)
    {
        callback.prepare (sampleRate, blockSize);
    }

    ~SteppedDevice()    { callback.audioDeviceStopped(); }

    /** Runs `numBlocks` callbacks; returns the left channel of all of them. */
    std::vector<float> step (int numBlocks = 1)
    {
        std::vector<float> left;
        left.reserve ((size_t) (numBlocks * blockSize));

        for (int i = 0; i < numBlocks; ++i)
        {
            callback.process (nullptr, 0, output.getArrayOfWritePointers(), 2, blockSize);
            left.insert (left.end(), output.getReadPointer (0), output.getReadPointer (0) + blockSize);
        }

        return left;
    }

    te::DeviceCallback& callback;
    double sampleRate;
    int blockSize;
    juce::AudioBuffer<float> output;
};

/** An engine with no device opened, an empty Edit (120 bpm, 4/4) and a stepped device
    at 48 kHz, 480 frames. */
struct PlaybackFixture
{
    ScopedScratchHome home;
    juce::ScopedJuceInitialiser_GUI juce;
    WarningCollector* ui = new WarningCollector();
    te::Engine engine { nullptr, std::unique_ptr<te::UIBehaviour> (ui), std::make_unique<NoDeviceBehaviour>() };
    SteppedDevice device { engine.getDeviceManager().getDeviceCallback() };
    std::unique_ptr<te::Edit> edit = te::Edit::createEmptyEdit ({ engine, {}, {} });
    te::TransportControl& transport = edit->getTransport();

    ~PlaybackFixture()  { edit = nullptr; }

    static void pumpMessages (int ms)   { juce::MessageManager::getInstance()->runDispatchLoopUntil (ms); }
};

} // namespace ostrevane::test
