#pragma once

#include "engine/AudioDropoutMonitor.h"

#include <juce_events/juce_events.h>

namespace te { class Engine; class Edit; }

namespace ostrevane::engine
{

/** Feeds the dropout monitor: one snapshot of the engine's open device every second
    (its callback overruns and xruns, load and callback times, the transport), and the
    census of the session its reports carry. The engine manager owns it and starts it.
    Message thread only.
*/
class AudioDropoutPoller : private juce::Timer
{
public:
    AudioDropoutPoller (te::Engine&, std::function<te::Edit*()> editGetter);
    ~AudioDropoutPoller() override;

    static constexpr int pollIntervalMs = 1000;

    void start()                                  { startTimer (pollIntervalMs); }
    void stop()                                   { stopTimer(); }
    bool isRunning() const noexcept               { return isTimerRunning(); }

    /** One poll at these times (monotonic and wall-clock ms). */
    void poll (double nowMs, juce::int64 wallMs);

    /** A device that delivered more than one and a half times the frames its rate allows
        in the time that passed does not keep time (a sink such as ALSA's null or file
        PCM takes data as fast as it is given, and the engine races). */
    static bool runsFasterThanItsRate (juce::int64 frames, double elapsedMs, double sampleRate) noexcept;

    /** The session census of a report (tracks by type, inserts, external plug-ins). */
    static AudioDropoutMonitor::ReportContext makeReportContext (te::Edit*, double deviceSampleRate);

private:
    void timerCallback() override;

    te::Engine& engine;
    std::function<te::Edit*()> getEdit;
    const void* lastDevice = nullptr;
    int lastRestartCount = -1;
    std::int64_t callbackOverruns = 0;
    juce::int64 lastWallMs = 0;

    // The pace of the device: told once per device when two polls in a row saw it race.
    double lastPaceMs = -1;
    int fastPolls = 0;
    bool paceReported = false;
};

} // namespace ostrevane::engine
