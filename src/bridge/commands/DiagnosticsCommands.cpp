/*
 * Answers the page's incident, breadcrumb, report and case-upload requests by passing them to the
 * one DiagnosticManager or to the case-upload functions. Handlers keep no state of their own, so
 * what one request leaves behind is seen by the next through the manager or the case-upload
 * folder. The row table binds each method name to its handler, thread and traits, and the family
 * accessor publishes it.
 */
#include "bridge/BridgeMessages.h"
#include "bridge/commands/CommandFamilies.h"
#include "bridge/commands/SessionCommandHooks.h"
#include "diagnostics/CaseUpload.h"
#include "diagnostics/DiagnosticManager.h"

/** The "diagnostics." commands: the page raises incidents, leaves breadcrumbs, and
    uploads, acknowledges and reports failed uploads of the queued reports; a support
    case bundles the session file and the breadcrumbs. */
namespace ostrevane::bridge
{

namespace
{
    using S = CommandServices;
    using C = CommandCall;

    diagnostics::DiagnosticManager& manager() { return diagnostics::DiagnosticManager::getInstance(); }

    juce::var enqueueReport (S&, const C& c)
    {
        // The fallback here serves a missing key; the isNotEmpty test below serves a key sent as
        // empty text, so the manager is not given an empty type.
        const auto type = readTextParam (c.params, "incidentType", "frontend_diagnostic");
        // What the manager answers: false when nothing was queued (before start-up, for one).
        return manager().enqueueReport (type.isNotEmpty() ? type : juce::String ("frontend_diagnostic"),
                                        c.params.getProperty ("details", {}));
    }

    juce::var breadcrumb (S&, const C& c)
    {
        manager().setLastAction (readTextParam (c.params, "action"), c.params.getProperty ("details", {}));
        return true;
    }

    juce::var getQueuedReports (S&, const C&)      { return manager().getQueuedReports(); }
    juce::var getQueuedReport (S&, const C& c)     { return manager().getQueuedReport (readTextParam (c.params, "reportId")); }
    juce::var acknowledge (S&, const C& c)         { return manager().acknowledgeQueuedReport (readTextParam (c.params, "reportId")); }
    // The entire params object goes on, not just a reportId, so the manager reads the fields it
    // needs itself.
    juce::var uploadFailed (S&, const C& c)        { return manager().reportUploadFailed (c.params, 0); }

    // Preparing and discarding both take their folder from here; change it in one place or
    // discarding would look elsewhere.
    juce::File caseUploadsFolder()                 { return manager().getDiagnosticsFolder().getChildFile ("case-uploads"); }

    juce::var prepareCaseUpload (S&, const C& c)
    {
        const auto caseId = readTextParam (c.params, "caseId");

        // Tested before any path work because caseId becomes part of a name below: "a1" turns into
        // "case-a1".
        if (! diagnostics::isValidCaseStem (caseId) || ! diagnostics::isValidCaseStem (readTextParam (c.params, "sessionId")))
            return makeBridgeError ("INVALID_ARGUMENT", "caseId and sessionId are required");

        const auto path = readTextParam (c.params, "projectPath");
        // The folder part is dropped first so that a dot in a folder name does not count:
        // "/a.b/Song.OVS" gives ".ovs". A name without a dot comes through whole, as "song", and
        // matches neither ending.
        const auto extension = path.fromLastOccurrenceOf ("/", false, false).fromLastOccurrenceOf (".", true, false).toLowerCase();

        if (extension != ".ovs" && extension != ".json")
            return makeBridgeError ("INVALID_ARGUMENT", "projectPath must be a project file");

        // A relative path names no file of ours: it is not found.
        const auto project = juce::File::isAbsolutePath (path) ? juce::File (path) : juce::File();

        const auto maxBytes = (juce::int64) c.params.getProperty ("maxBytes", (juce::int64) 0);
        // Breadcrumbs are built at this moment, so the case carries the trail as it stands when
        // the upload is prepared.
        return diagnostics::prepareCaseUpload (project, caseUploadsFolder(), "case-" + caseId, maxBytes, manager().buildBreadcrumbs());
    }

    juce::var discardCaseUpload (S&, const C& c)
    {
        juce::StringArray paths;

        // A missing or non-array "paths" gives a null pointer here and so an empty list, not an
        // error.
        if (auto* list = c.params.getProperty ("paths", {}).getArray())
            for (auto& path : *list)
                paths.add (path.toString());

        return diagnostics::discardCaseUploadFiles (caseUploadsFolder(), paths);
    }

    constexpr Traits snapshot = answersBySnapshot;

    // Moving a row to another place changes the thread its handler runs on.
    const MethodRow diagnosticsMethodRows[] {
        { "diagnostics.getQueuedReports",        getQueuedReports,  onLane ("localIo"),  snapshot },
        { "diagnostics.prepareCaseUpload",       prepareCaseUpload, onLane ("longJobs") },
        { "diagnostics.discardCaseUpload",       discardCaseUpload, onLane ("longJobs") },
        { "diagnostics.getQueuedReport",         getQueuedReport,   onLane ("localIo"),  snapshot },
        { "diagnostics.acknowledgeQueuedReport", acknowledge,       onLane ("localIo") },
        { "diagnostics.reportUploadFailed",      uploadFailed,      onLane ("localIo") },
        { "diagnostics.enqueueReport",           enqueueReport,     onMessageThread,     snapshot | fromRequestFile },
        { "diagnostics.breadcrumb",              breadcrumb,        onMessageThread,     fromRequestFile | passive },
    };
} // namespace

const CommandFamilyTable& diagnosticsFamily()
{
    // Built on the first call and kept, so the returned reference stays valid; the profile rows
    // join the family here.
    static const CommandFamilyTable family { .family = CommandFamily::diagnostics, .parts = { diagnosticsMethodRows, diagnosticsProfileRows() } };
    return family;
}

} // namespace ostrevane::bridge
