/*
 * Works out how far recordings must be shifted to make up for the audio path's delay. The driver's
 * reported latency is the automatic part; a loopback run measures the real delay and stores what
 * the driver left out as the manual adjustment. A legacy value, while present, replaces the sum of
 * both. A run goes from the tester's callback through makeResult, which updates the adjustment, to
 * a posted message that ends the run and delivers the result.
 */
#include "devices/LatencyCalibrator.h"

#include "engine/EngineManager.h"

namespace ostrevane::devices
{

juce::var LatencyCalibrator::getInfo() const
{
    auto* device = engine.getEngine().getDeviceManager().getCurrentAudioDevice();
    double autoMs = 0.0;

    // 240 samples in and 240 out at 48000 Hz give 10 ms. With no device or a zero rate the
    // automatic part stays 0.
    if (device != nullptr && device->getCurrentSampleRate() > 0)
        autoMs = (device->getInputLatencyInSamples() + device->getOutputLatencyInSamples()) * 1000.0 / device->getCurrentSampleRate();

    auto* o = new juce::DynamicObject();
    o->setProperty ("autoCompensationMs", autoMs);
    o->setProperty ("manualAdjustMs", getEffectiveCompensationMs());
    // The legacy value is a whole total, so the driver's latency is not added to it: with 10 ms
    // automatic and 1 ms manual the total is 11, with a legacy value of 20 it is 20.
    o->setProperty ("totalCompensationMs", legacy ? *legacy : autoMs + manualAdjust);
    o->setProperty ("manualRegionShiftEnabled", regionShift);

    if (device != nullptr)
    {
        o->setProperty ("sampleRate", device->getCurrentSampleRate());
        o->setProperty ("bufferSize", device->getCurrentBufferSizeSamples());
        o->setProperty ("inputLatencySamples", device->getInputLatencyInSamples());
        o->setProperty ("outputLatencySamples", device->getOutputLatencyInSamples());
    }

    return juce::var (o);
}

namespace
{
    /** A random (version 4) UUID as 32 lower-case hexadecimal digits. */
    juce::String makeRunId()
    {
        juce::Random random;
        random.setSeedRandomly();
        juce::uint8 bytes[16];

        for (auto& b : bytes)
            b = (juce::uint8) random.nextInt (256);

        // The high four bits become the version, 4, and the top two bits of byte 8 the variant,
        // binary 10: 0xab turns into 0x4b here, 0xf7 into 0xb7 there.
        bytes[6] = (juce::uint8) ((bytes[6] & 0x0f) | 0x40);
        bytes[8] = (juce::uint8) ((bytes[8] & 0x3f) | 0x80);
        return juce::String::toHexString (bytes, 16, 0).toLowerCase();
    }
} // namespace

void LatencyCalibrator::startCalibration (std::function<void (const juce::var&)> completion)
{
    if (tester != nullptr)
        return;

    const auto runId = makeRunId();
    auto& devices = engine.getEngine().getDeviceManager().deviceManager;

    tester = std::make_unique<LoopbackTester> (devices, [this, runId, completion, flag = alive] (std::optional<int> lag)
    {
        auto result = makeResult (runId, lag);

        // Never deleted from inside its own timer callback: the delivery comes later.
        juce::MessageManager::callAsync ([this, flag, result, completion]
        {
            // The flag is shared, so it can be read after the calibrator is gone; it must be
            // tested before any member is touched.
            if (! flag->load())
                return;

            // Cleared before the completion runs, so that the completion sees isRunning() as false
            // and may start another run.
            tester.reset();

            if (completion != nullptr)
                completion (result);
        });
    });

    tester->setTimeoutMs (timeoutMs);
    juce::Random random;
    random.setSeedRandomly();
    tester->start (LoopbackTester::makeCalibrationSignal (random));
}

juce::var LatencyCalibrator::makeResult (const juce::String& runId, std::optional<int> lag)
{
    auto* o = new juce::DynamicObject();
    o->setProperty ("calibrationRunId", runId);
    o->setProperty ("calibratedAtMs", juce::Time::currentTimeMillis());

    // A failed run returns before manualAdjust is written, so the earlier adjustment stays.
    if (! lag)
    {
        o->setProperty ("success", false);
        o->setProperty ("error", detectionFailure);
        return juce::var (o);
    }

    auto* device = engine.getEngine().getDeviceManager().getCurrentAudioDevice();
    const auto rate = device != nullptr ? device->getCurrentSampleRate() : 44100.0;
    const auto inLatency = device != nullptr ? device->getInputLatencyInSamples() : 0;
    const auto outLatency = device != nullptr ? device->getOutputLatencyInSamples() : 0;
    const auto driverLatency = inLatency + outLatency;
    // A lag of 528 samples with 480 reported by the driver leaves 48, or 1 ms at 48000 Hz. Added
    // to the automatic 10 ms, that gives the measured 11 ms. The residual is negative when the
    // driver reports too much.
    const auto residual = *lag - driverLatency;
    auto toMs = [rate] (int samples) { return rate > 0 ? samples / rate * 1000.0 : 0.0; };

    manualAdjust = toMs (residual);

    o->setProperty ("success", true);
    o->setProperty ("measuredLatencyMs", toMs (*lag));
    o->setProperty ("deviceLatencyMs", toMs (driverLatency));
    o->setProperty ("residualMs", toMs (residual));
    o->setProperty ("sampleRate", rate);
    o->setProperty ("bufferSize", device != nullptr ? device->getCurrentBufferSizeSamples() : 0);
    o->setProperty ("inputLatencySamples", inLatency);
    o->setProperty ("outputLatencySamples", outLatency);
    o->setProperty ("detectedOffsetSamples", *lag);
    o->setProperty ("driverLatencySamples", driverLatency);
    o->setProperty ("residualSamples", residual);
    return juce::var (o);
}

void LatencyCalibrator::setManualAdjustMs (double ms)
{
    legacy.reset();
    manualAdjust = juce::jlimit (-limitMs, limitMs, ms);

    // This can switch the shift off but not on; a larger value leaves the setting as it was.
    if (std::abs (ms) < 0.05)
        regionShift = false;
}

void LatencyCalibrator::setLegacyCompensation (std::optional<double> ms)
{
    // manualAdjust is left alone, so it takes effect again once the override is removed.
    if (ms)
        legacy = juce::jlimit (-limitMs, limitMs, *ms);
    else
        legacy.reset();
}

} // namespace ostrevane::devices
