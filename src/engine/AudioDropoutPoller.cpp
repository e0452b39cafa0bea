/*
 * Samples the open audio device on each timer tick and passes the readings to the shared dropout
 * monitor as one snapshot. A poll first lets the monitor work through its pending reports, then
 * settles whether the device has just started, and only then reads counters, timings and
 * transport. What it remembers between polls (device, wall time, pace) tells a stall, a new start
 * and a racing device apart. Separately, the constructor registers a callback through which a
 * report fetches its session census when it is built.
 */
#include "engine/AudioDropoutPoller.h"
#include "base/ValueReading.h"

#include "base/MonotonicClock.h"
#include "diagnostics/DiagnosticManager.h"
#include "engine/DeviceLogLine.h"
#include "engine/ProgramIdentifiers.h"
#include "te/Edit.h"
#include "te/Engine.h"
#include "te/devices/DeviceIoStats.h"
#include "te/hosting/ExternalPlugin.h"

#include <utility>

namespace ostrevane::engine
{

namespace
{
    constexpr juce::int64 pollGapMs = 10000;

    // Matches whole type names with case, so a type missing from this list is counted as a user
    // insert by the census.
    bool isStructuralPlugin (const juce::String& type)
    {
        static const juce::StringArray structural { "volume", "level", "auxsend", "auxreturn", "freezePoint", "insert", "rack",
                                                    "vca", "ReWire", "text", "channelpan", "ovLoudnessTap" };
        return structural.contains (type);
    }
}

AudioDropoutPoller::AudioDropoutPoller (te::Engine& e, std::function<te::Edit*()> editGetter)
    : engine (e), getEdit (std::move (editGetter))
{
    // The device and the edit are looked up when a report asks, not now, so the provider follows
    // later changes of either. It captures this, which is why the destructor has to take it back.
    AudioDropoutMonitor::instance().setReportContextProvider ([this]
    {
        auto* device = engine.getDeviceManager().getCurrentAudioDevice();
        return makeReportContext (getEdit != nullptr ? getEdit() : nullptr, device != nullptr ? device->getCurrentSampleRate() : 0.0);
    });
}

AudioDropoutPoller::~AudioDropoutPoller()
{
    stopTimer();
    // The monitor would otherwise keep a callback into a destroyed poller and call it for its next
    // report.
    AudioDropoutMonitor::instance().setReportContextProvider ({});
}

void AudioDropoutPoller::timerCallback()
{
    poll (clock::nowMs(), juce::Time::currentTimeMillis());
}

void AudioDropoutPoller::poll (double now, juce::int64 wallMs)
{
    auto& monitor = AudioDropoutMonitor::instance();

    // A long gap between polls means the machine slept (or the process stalled).
    if (lastWallMs > 0 && wallMs - lastWallMs > pollGapMs)
        monitor.noteContextEvent (now, "poll_gap");

    lastWallMs = wallMs;
    // Runs before the device check, so waiting reports still advance while no device is playing.
    monitor.processPendingReports (now);

    auto& devices = engine.getDeviceManager();
    auto* device = devices.getCurrentAudioDevice();

    if (device == nullptr || ! device->isPlaying())
    {
        // Forgetting the device makes the next playing poll count as a device start, even when the
        // same object resumes.
        lastDevice = nullptr;
        lastRestartCount = -1;
        lastPaceMs = -1;
        return;
    }

    const int restartCount = 0;

    if (device != lastDevice || restartCount != lastRestartCount)
    {
        monitor.noteDeviceStart (now);
        callbackOverruns = 0;
        lastDevice = device;
        lastRestartCount = restartCount;
        // With no earlier pace time the first poll after a start skips the speed check, as its
        // callback count may not match a known span.
        lastPaceMs = -1;
        fastPolls = 0;
        paceReported = false;
    }

    AudioDropoutMonitor::PollSnapshot s;
    const auto setup = devices.deviceManager.getAudioDeviceSetup();
    s.backend = devices.deviceManager.getCurrentAudioDeviceType();
    s.inputDevice = setup.inputDeviceName;
    s.outputDevice = setup.outputDeviceName;
    s.sampleRate = device->getCurrentSampleRate();
    s.bufferSize = s.inputBufferSize = s.outputBufferSize = device->getCurrentBufferSizeSamples();

    // The device's own count, read until two reads agree.
    int previous = device->getXRunCount(), agreed = -2;

    for (int read = 1; read < 4 && agreed == -2; ++read)
    {
        const auto next = device->getXRunCount();

        if (next == previous)
            agreed = next;

        previous = next;
    }

    // If no two neighbouring reads agreed within the three retries, the overrun total of the
    // previous poll stands. The marker is -2 because a device that does not count xruns answers
    // -1, which is a valid agreement and is treated as 0 in the sum.
    if (agreed != -2)
        callbackOverruns = std::max<std::int64_t> (0, devices.getNumCallbackOverruns() + std::max (0, devices.getXRunCount()) - std::max (0, agreed));

    s.callbackOverruns = callbackOverruns;
    s.deviceXruns = std::max (0, previous);
    s.deviceCountsXruns = previous >= 0;
    s.load = juce::jlimit (0.0, 1.0, devices.getCpuUsage());

    const auto stats = devices.getCpuStatistics();
    // Resetting on each poll makes the next statistics cover just the span since this one, which
    // the frame count below depends on.
    devices.resetCpuStatistics();
    s.callbackMaxMs = stats.maxCallbackSeconds * 1000.0;
    s.callbackMeanMs = stats.meanCallbackSeconds * 1000.0;

    const auto frames = stats.numCallbacks * (juce::int64) s.bufferSize;

    if (lastPaceMs >= 0 && runsFasterThanItsRate (frames, now - lastPaceMs, s.sampleRate))
    {
        // The exchange is reached only from the second fast poll in a row, so a single fast poll
        // does not use up the one message per device start.
        if (++fastPolls >= 2 && ! std::exchange (paceReported, true))
            deviceLogLine ("[devices] '" + s.outputDevice + "' (" + s.backend + ") ran " + juce::String (frames) + " frames in "
                           + juce::String (juce::roundToInt (now - lastPaceMs)) + " ms, "
                           + juce::String (juce::roundToInt (100.0 * (double) frames / (s.sampleRate * (now - lastPaceMs) / 1000.0)))
                           + " % of its " + juce::String (s.sampleRate) + " Hz: it does not keep time");
    }
    else
    {
        fastPolls = 0;
    }

    lastPaceMs = now;

    if (auto* source = dynamic_cast<te::deviceio::DeviceIoStatsSource*> (device))
    {
        if (auto* block = source->getStatsBlock())
        {
            s.hasIoStatistics = true;
            s.statisticsFamily = source->getStatsFamily();
            // The block's address serves as the identity of the counters: the report compares it
            // with its journal to decide whether two readings may be subtracted.
            s.statisticsSource = block;
            s.captureDiscontinuityPackets = block->capture.discontinuityPackets.load (std::memory_order_relaxed);
            s.captureFirstPacketDiscontinuities = block->capture.firstPacketDiscontinuities.load (std::memory_order_relaxed);
            s.mode = block->mode.load (std::memory_order_relaxed);
            s.captureCopy = IoSideSnapshot::of (block->capture);
            s.renderCopy = IoSideSnapshot::of (block->render);
        }
    }

    if (auto* edit = getEdit != nullptr ? getEdit() : nullptr)
    {
        auto& transport = edit->getTransport();
        // Recording is tested first, so a transport that is both recording and playing is filed as
        // recording.
        s.transport = transport.isRecording() ? AudioDropoutMonitor::Transport::recording
                    : transport.isPlaying()   ? AudioDropoutMonitor::Transport::playing
                                              : AudioDropoutMonitor::Transport::stopped;
    }

    monitor.ingestPoll (now, s);
}

bool AudioDropoutPoller::runsFasterThanItsRate (juce::int64 frames, double elapsedMs, double sampleRate) noexcept
{
    // Too short a span says nothing: one early block is not a race.
    if (elapsedMs < 250.0 || sampleRate <= 0)
        return false;

    // At 48000 Hz over 1000 ms the limit is 72000 frames: 72000 passes as normal, 72001 is a race.
    return (double) frames > 1.5 * sampleRate * elapsedMs / 1000.0;
}

AudioDropoutMonitor::ReportContext AudioDropoutPoller::makeReportContext (te::Edit* edit, double deviceSampleRate)
{
    AudioDropoutMonitor::ReportContext c;
    c.inputNominalRate = c.outputNominalRate = deviceSampleRate;
    std::tie (c.lastResidentMemoryMb, c.threadCount) = diagnostics::DiagnosticManager::getInstance().newestMemorySample();

    // Without an edit the rates and the memory sample are still returned, and sessionKnown is left
    // unset so that zero counts are not read as an empty session.
    if (edit == nullptr)
        return c;

    c.sessionKnown = true;
    const auto tracks = te::getAudioTracks (*edit);

    for (auto* track : tracks)
    {
        const auto type = json::textOf (track->state[ids::ovTrackType]);

        if (type == "midi" || type == "instrument")  ++c.instrumentTracks;
        else if (type == "aux")                      ++c.auxTracks;
        else if (type == "bus")                      ++c.busTracks;
        else                                         ++c.audioTracks;
    }

    auto countPlugins = [&c] (const juce::Array<te::Plugin*>& plugins)
    {
        for (auto* plugin : plugins)
        {
            if (plugin == nullptr || isStructuralPlugin (plugin->getPluginType()))
                continue;

            // External plug-ins are counted here as well, so externalPlugins is a part of inserts
            // and not an addition to it.
            ++c.inserts;

            if (auto* external = dynamic_cast<te::ExternalPlugin*> (plugin))
            {
                ++c.externalPlugins;
                const auto label = (external->getPluginDescription().pluginFormatName + " " + external->getName()).trim();

                // Only the list of names is capped and free of repeats. Twelve instances of one
                // plug-in give a count of 12 and a single name.
                if (c.externalPluginNames.size() < 10)
                    c.externalPluginNames.addIfNotAlreadyThere (label);
            }
        }
    };

    for (auto* track : tracks)
        countPlugins (track->getAllPlugins());

    countPlugins (edit->getMasterPluginList().getPlugins());
    return c;
}

} // namespace ostrevane::engine
