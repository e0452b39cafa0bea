#pragma once

#include <functional>

namespace ostrevane
{

/** Empties what the open session left behind in the window's services, without touching
    the engine's Edit (replacing that is the caller's next step).

    The steps run in this order; each service supplies its own, and a missing one is a
    service this build does not have:
      1. reap a cancelled bounce worker: while it still renders the old session, nothing
         else happens and the answer is false
      2. lift the bounce refusal of a session replacement
      3. cancel the bounded audition and the loudness measurement
      4. clear insert telemetry, close the plug-in editor windows, forget the insert
         manager's per-session records
      5. close the MIDI editor and Automation windows
      6. reset the regions, detach the track meters
      7. empty the parameter-schema pages and the snapshot store (under their locks)
      8. forget the last meter frame
*/
struct SessionResetSteps
{
    std::function<bool()> reapCancelledBounceWorker;
    std::function<void()> liftBounceRefusal;
    std::function<void()> cancelAudition, cancelLoudness;
    std::function<void()> clearInsertTelemetry, closeInsertEditors, clearInsertSessionRecords;
    std::function<void()> closeMidiEditorWindow, closeAutomationWindow;
    std::function<void()> resetRegions, detachMeters;
    std::function<void()> clearSchemaPages, clearSnapshots;
    std::function<void()> resetMeterFrames;
};

/** Runs the steps; false (and nothing changed) while a cancelled bounce still renders. */
bool resetSessionServices (const SessionResetSteps&);

} // namespace ostrevane
