/*
 * Plays a tick range once and turns what the transport did into a record. start() runs the refusal
 * checks, saves the loop state, clears it, seeks and plays; from then on timerCallback() compares
 * the transport with the values kept at the previous check, and each way of ending goes through
 * finish(). A non-null completion is what marks an audition as running. The saved loop state
 * belongs to the edit generation recorded at the start, so both the check and the restore compare
 * that number before they touch the transport.
 */
#include "render/BoundedPlayback.h"

#include "base/MonotonicClock.h"
#include "engine/EngineManager.h"
#include "engine/EngineHolds.h"
#include "engine/Transport.h"
#include "engine/PreviewDevice.h"

#include <cmath>

namespace ostrevane::render
{
using engine::EngineHolds, engine::EngineManager, engine::ensurePreviewDevice, engine::previewDeviceAvailable;

namespace
{
    constexpr const char* idleRangeText = "error: Audition requires an idle transport and a finite increasing nonnegative range";
    constexpr const char* evidenceText = "Native transport progress; this does not mean the model heard audio";
    constexpr double ticksPerBeat = 960.0;
    // Applies to one check at a time, because the reference position moves on with each check. If
    // 1.02 s is expected, a reading of 1.20 s passes and 1.30 s ends the audition.
    constexpr double jumpToleranceSeconds = 0.25;
    constexpr double endEarlinessMs = 100.0;
}

BoundedPlayback::BoundedPlayback (EngineManager& engineManager)
    : now ([] { return clock::nowMs(); }), engine (engineManager)
{
}

BoundedPlayback::~BoundedPlayback()
{
    // The last answer goes out however the owner ends.
    try { cancel(); } catch (...) {}
    completion = nullptr;
    stopTimer();
}

std::optional<juce::String> BoundedPlayback::refusal (double a, double b) const
{
    auto* edit = engine.getEdit();

    // The null test must come before the transport is read. Writing ! (a < b) refuses an empty
    // range as well as a reversed one.
    if (isRunning() || edit == nullptr || edit->getTransport().isPlaying() || edit->getTransport().isRecording()
        || ! std::isfinite (a) || ! std::isfinite (b) || a < 0 || ! (a < b))
        return juce::String (idleRangeText);

    if (engine.isSampleRateMismatched())
        return "error: Cannot play: " + engine.describeSampleRateMismatch();

    // The transport can be idle while a render still uses the edit, so both the hold and the
    // edit's own render count are asked.
    if (engine.getHolds().isHeldBy (EngineHolds::bounce) || edit->getNumRendersInProgress() > 0)
        return juce::String ("error: A bounce is still finishing. Try again in a moment.");

    // The limit is on seconds, not ticks: at a steady 120 beats a minute, 600 s is 1200 beats or
    // 1,152,000 ticks, and exactly that much still passes.
    const auto seconds = engine.ticksToTime (b) - engine.ticksToTime (a);

    if (seconds <= 0 || seconds > kMaxRangeSeconds)
        return juce::String ("error: Audition range must be at most ten minutes");

    return std::nullopt;
}

void BoundedPlayback::start (double a, double b, Completion onDone)
{
    auto refused = refusal (a, b);

    // Last, so that a refused range opens nothing: without a device the transport
    // never moves and the answer would wait for the deadline.
    if (! refused)
        if (const auto device = ensurePreviewDevice (engine); device.error.isNotEmpty())
            refused = "error: " + device.error;

    if (refused)
    {
        if (onDone != nullptr)
            onDone (*refused);
        return;
    }

    auto& transport = engine.getEdit()->getTransport();
    editGeneration = engine.getEditGeneration();
    // Must be read before the range and loop are cleared below; finish() restores from these
    // copies.
    hadRange = engine.getTransport().hasRememberedRange();
    savedRangeStart = engine.getTransport().getRememberedStartTicks();
    savedRangeEnd = engine.getTransport().getRememberedEndTicks();
    wasLooping = transport.isLooping();
    startTicks = a;
    endTicks = b;
    startSeconds = engine.ticksToTime (a);
    endSeconds = engine.ticksToTime (b);

    // An empty completion becomes a do-nothing one, since isRunning() tests this member and
    // finish() calls it.
    completion = onDone != nullptr ? std::move (onDone) : [] (const juce::var&) {};
    engine.getTransport().clearSelectionRange();
    engine.clearLoop();
    engine.seek (a);
    lastPositionSeconds = startSeconds;
    observedEndTicks = a;
    // A refusal here shows at the first check as an interrupted transport.
    engine.play();

    // Taken after play() returns, so that time spent inside it is not counted as expected movement
    // and mistaken for a jump.
    startWallMs = lastWallMs = now();
    startTimer (checkIntervalMs);
}

void BoundedPlayback::timerCallback()
{
    auto* edit = engine.getEdit();

    if (edit == nullptr || engine.getEditGeneration() != editGeneration)
        return finish ("cancelled", "Session replaced", false);

    auto& transport = edit->getTransport();
    const auto wallMs = now();
    const auto position = transport.getPosition().inSeconds();
    // Stored before the checks below, so the record shows where the transport stood even when one
    // of them ends the audition.
    observedEndTicks = engine.timeToTicks (position);

    // A device that went away (or a session open that failed) stops the transport as
    // surely as the user would; nothing would ever reach the range end.
    if (! transport.isPlaying() || transport.isRecording() || ! previewDeviceAvailable (engine))
        return finish ("interrupted", "Transport interrupted", false);

    // start() cleared both, so either one being set now means it was changed during the audition.
    if (transport.isLooping() || engine.getTransport().hasRememberedRange())
        return finish ("interrupted", "Loop or selection changed", true);

    if (std::abs (position - (lastPositionSeconds + (wallMs - lastWallMs) / 1000.0)) > jumpToleranceSeconds)
        return finish ("interrupted", "Playback position changed discontinuously", false);

    lastPositionSeconds = position;
    lastWallMs = wallMs;

    if (position >= endSeconds)
    {
        // A 4 s range must have run for at least 3900 ms. Several jumps, each within the
        // tolerance, could otherwise reach the end early and count as completed.
        const auto longEnough = wallMs - startWallMs >= (endSeconds - startSeconds) * 1000.0 - endEarlinessMs;
        return finish (longEnough ? "completed" : "interrupted", "Range end observed", true);
    }

    // Ten seconds more than the longest range allowed, for playback that keeps moving but falls
    // behind the clock.
    if (wallMs - startWallMs > kDeadlineMs)
        finish ("interrupted", "Playback deadline exceeded", true);
}

void BoundedPlayback::cancel()
{
    finish ("cancelled", "Audition cancelled", true);
}

void BoundedPlayback::finish (const juce::String& status, const juce::String& reason, bool pauseTransport)
{
    if (! isRunning())
        return;

    stopTimer();
    auto* edit = engine.getEdit();

    if (edit != nullptr && engine.getEditGeneration() == editGeneration)
    {
        if (pauseTransport)
            engine.pause();

        // A loop the user set meanwhile is theirs: the saved one comes back only when none is.
        if (! edit->getTransport().isLooping() && ! engine.getTransport().hasRememberedRange())
        {
            if (hadRange)
                engine.setSelectionRange (savedRangeStart, savedRangeEnd);

            if (wasLooping)
                engine.setLoopEnabled (true);
        }
    }

    auto* record = new juce::DynamicObject();
    record->setProperty ("status", status);
    record->setProperty ("reason", reason);
    record->setProperty ("startBeat", startTicks / ticksPerBeat);
    record->setProperty ("endBeat", endTicks / ticksPerBeat);
    record->setProperty ("observedStartBeat", startTicks / ticksPerBeat);
    record->setProperty ("observedEndBeat", observedEndTicks / ticksPerBeat);
    record->setProperty ("elapsedSeconds", (now() - startWallMs) / 1000.0);
    record->setProperty ("evidence", evidenceText);

    // Emptied before the call, so isRunning() is already false inside the callback and it may
    // start another audition.
    auto done = std::exchange (completion, nullptr);
    done (juce::var (record));
}

} // namespace ostrevane::render
