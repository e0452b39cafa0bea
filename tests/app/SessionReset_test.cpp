/*
 * Checks the order in which resetSessionServices runs its callbacks and when it gives up, using
 * callbacks that do no more than write a name into a list. The first callback also answers whether
 * the cancelled bounce is gone, and a false answer must end the run before another one is called.
 * The callbacks hold a pointer to the recorder, so it has to outlive the call.
 */
#include "app/SessionReset.h"

#include <juce_core/juce_core.h>
#include <gtest/gtest.h>

using namespace ostrevane;

namespace
{
    struct Recorder
    {
        juce::StringArray calls;
        bool bounceStillRendering = false;

        // Captures the name as a pointer, which therefore has to live as long as the callback; the
        // string literals passed below do.
        std::function<void()> step (const char* name)   { return [this, name] { calls.add (name); }; }

        SessionResetSteps steps()
        {
            SessionResetSteps s;
            s.reapCancelledBounceWorker = [this] { calls.add ("reapBounce"); return ! bounceStillRendering; };
            s.liftBounceRefusal = step ("liftBounceRefusal");
            s.cancelAudition = step ("cancelAudition");
            s.cancelLoudness = step ("cancelLoudness");
            s.clearInsertTelemetry = step ("clearInsertTelemetry");
            s.closeInsertEditors = step ("closeInsertEditors");
            s.clearInsertSessionRecords = step ("clearInsertSessionRecords");
            s.closeMidiEditorWindow = step ("closeMidiEditorWindow");
            s.closeAutomationWindow = step ("closeAutomationWindow");
            s.resetRegions = step ("resetRegions");
            s.detachMeters = step ("detachMeters");
            s.clearSchemaPages = step ("clearSchemaPages");
            s.clearSnapshots = step ("clearSnapshots");
            s.resetMeterFrames = step ("resetMeterFrames");
            return s;
        }
    };
} // namespace

TEST (SessionReset, RunsEveryStepInOrder)
{
    Recorder r;
    EXPECT_TRUE (resetSessionServices (r.steps()));
    EXPECT_EQ (r.calls.joinIntoString (","),
               "reapBounce,liftBounceRefusal,cancelAudition,cancelLoudness,clearInsertTelemetry,closeInsertEditors,"
               "clearInsertSessionRecords,closeMidiEditorWindow,closeAutomationWindow,resetRegions,detachMeters,"
               "clearSchemaPages,clearSnapshots,resetMeterFrames");
}

TEST (SessionReset, ARunningCancelledBounceChangesNothing)
{
    Recorder r;
    r.bounceStillRendering = true;
    EXPECT_FALSE (resetSessionServices (r.steps()));
    EXPECT_EQ (r.calls, juce::StringArray { "reapBounce" });
}

TEST (SessionReset, MissingServicesAreSkipped)
{
    // With no callback set, the absent bounce check counts as nothing left to wait for, so the
    // result is true and no empty function is called.
    EXPECT_TRUE (resetSessionServices ({}));
}
