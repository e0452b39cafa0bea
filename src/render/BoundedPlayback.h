#pragma once

#include <juce_events/juce_events.h>

#include <functional>
#include <optional>

namespace ostrevane::engine { class EngineManager; }

namespace ostrevane::render
{

/** Plays one range of the session once through the normal transport (an audition) and
    reports what the transport actually did. At most one audition runs: it is refused
    unless the transport is idle and the range sane; the loop is saved and cleared, the
    transport seeks and plays, and every 20 ms the transport is checked until the range
    end, a disturbance, a cancel or the deadline. The loop is then put back (unless the
    user set another meanwhile) and the caller is answered exactly once. Message thread. */
class BoundedPlayback : private juce::Timer
{
public:
    using Completion = std::function<void (const juce::var&)>;

    static constexpr double kMaxRangeSeconds = 600.0;
    static constexpr double kDeadlineMs = 610000.0;
    static constexpr int checkIntervalMs = 20;

    explicit BoundedPlayback (engine::EngineManager& engineManager);
    ~BoundedPlayback() override;

    /** Answers a refusal text at once, or the result record when the audition ends. */
    void start (double startTicks, double endTicks, Completion completion);

    /** Ends a running audition as "cancelled", "Audition cancelled", pausing. */
    void cancel();

    /** Ends a running audition with this status and reason; nothing when none runs. */
    void finish (const juce::String& status, const juce::String& reason, bool pauseTransport);

    bool isRunning() const noexcept          { return completion != nullptr; }

    /** The 20 ms check, as the timer runs it. */
    void check()                             { timerCallback(); }

    /** Monotonic milliseconds (tests inject their own). */
    std::function<double()> now;

    engine::EngineManager& getEngineManager() noexcept { return engine; }

private:
    void timerCallback() override;
    std::optional<juce::String> refusal (double startTicks, double endTicks) const;

    engine::EngineManager& engine;
    Completion completion;
    int editGeneration = 0;
    double startTicks = 0, endTicks = 0, startSeconds = 0, endSeconds = 0;
    double startWallMs = 0, lastWallMs = 0, lastPositionSeconds = 0, observedEndTicks = 0;
    bool wasLooping = false, hadRange = false;
    double savedRangeStart = 0, savedRangeEnd = 0;

    JUCE_DECLARE_NON_COPYABLE (BoundedPlayback)
};

} // namespace ostrevane::render
