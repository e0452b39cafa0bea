/*
 * Runs the caller's reset callbacks in a fixed order, and only once the bounce worker's reap has
 * succeeded.
 */
#include "app/SessionReset.h"

namespace ostrevane
{

bool resetSessionServices (const SessionResetSteps& steps)
{
    if (steps.reapCancelledBounceWorker != nullptr && ! steps.reapCancelledBounceWorker())
        return false;

    // The list holds pointers because a braced list of the std::function objects would copy each
    // one. Empty steps are skipped, since calling one would throw std::bad_function_call.
    for (auto* step : { &steps.liftBounceRefusal, &steps.cancelAudition, &steps.cancelLoudness,
                        &steps.clearInsertTelemetry, &steps.closeInsertEditors, &steps.clearInsertSessionRecords,
                        &steps.closeMidiEditorWindow, &steps.closeAutomationWindow,
                        &steps.resetRegions, &steps.detachMeters,
                        &steps.clearSchemaPages, &steps.clearSnapshots,
                        &steps.resetMeterFrames })
        if (*step != nullptr)
            (*step)();

    return true;
}

} // namespace ostrevane
