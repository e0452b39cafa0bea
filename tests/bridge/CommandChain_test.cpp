/*
 * Pins down how a command name is sorted into a family and which error text an unanswered name
 * gets. classifyCommand turns the name into a CommandFamily, and unknownMethodText builds the
 * reply from that family and the name. Some families have an error text of their own, while others
 * fall back to the general one. The tables are the contract: moving a name to another family, or
 * changing a word of a text, fails here.
 */
#include "bridge/CommandChain.h"

#include <gtest/gtest.h>

using namespace ostrevane::bridge;
using F = CommandFamily;

TEST (CommandChain, EveryListedMethodReachesItsFamily)
{
    // Names that begin alike must still part: "engine.beginBulkEdit", "engine.endBulkEdit" and
    // "engine.getEditGeneration" go to three families, and "pluginWindow.forwardKey" is kept apart
    // from "pluginWindow.close". "automation.getLanes", "automationWindow.open" and
    // "automationWindowPage.ready" show that the word up to the dot counts, since a bare
    // "automation" would match all three. "openExternalUrl" and "getCapabilities" have no dot at
    // all.
    const std::pair<F, const char*> families[] = {
        { F::bulkEditBegin, "engine.beginBulkEdit" }, { F::bulkEditEnd, "engine.endBulkEdit" },
        { F::recoveryUiReady, "devices.recoveryUiReady" },
        { F::pluginWindowForwardKey, "pluginWindow.forwardKey" }, { F::pluginWindow, "pluginWindow.close" },
        { F::midiToolWindow, "midiToolWindow.getState" },
        { F::automationWindow, "automationWindow.open" }, { F::automationWindow, "automationWindowPage.ready" },
        { F::midiEditorWindow, "midiEditor.open" }, { F::midiEditorWindow, "midiEditorWindow.ready" },
        { F::transport, "transport.play" }, { F::tracks, "tracks.getAll" }, { F::automation, "automation.getLanes" },
        { F::regionsAndClips, "regions.split" }, { F::regionsAndClips, "clips.import" }, { F::markers, "markers.getAll" },
        { F::plugins, "plugins.scan" }, { F::buses, "buses.create" }, { F::devices, "devices.getAudio" },
        { F::latency, "latency.getInfo" }, { F::panDepth, "mix.setPanDepth" }, { F::sends, "sends.getAll" },
        { F::instruments, "instruments.contentStatus" }, { F::inserts, "inserts.create" },
        { F::effectChain, "ostrevaneFx.getChain" }, { F::preview, "preview.play" }, { F::liveStream, "liveStream.open" },
        { F::fileService, "fs.readFile" }, { F::fileService, "fs.chooseDirectory" }, { F::signIn, "auth.startGoogleOAuth" },
        { F::externalUrl, "openExternalUrl" }, { F::engineQueries, "getCapabilities" }, { F::engineQueries, "engine.getEditGeneration" },
    };

    for (auto& [family, method] : families)
        EXPECT_EQ (classifyCommand (method), family) << method;

    // Families checked name by name. The group before the dot does not settle the family here:
    // "inputCapture.begin" belongs with recording, "bounce.deleteRender" and
    // "audio.writePeaksFile" with metering, and "clipboard.getText" with the application although
    // it starts much like "clips.import". A new command in one of these groups needs its own entry
    // to be covered.
    const std::pair<F, std::vector<const char*>> exactFamilies[] = {
        { F::diagnostics, { "diagnostics.getQueuedReports", "diagnostics.prepareCaseUpload", "diagnostics.discardCaseUpload",
                            "diagnostics.getQueuedReport", "diagnostics.acknowledgeQueuedReport", "diagnostics.reportUploadFailed",
                            "diagnostics.enqueueReport", "diagnostics.breadcrumb", "diagnostics.profileBegin",
                            "diagnostics.profilePhase", "diagnostics.profileContext", "diagnostics.profileEnd" } },
        { F::application, { "update.getState", "update.check", "update.updateNow", "update.updateOnNextLaunch", "update.dismiss",
                            "update.copyDebugData", "clipboard.getText", "clipboard.setText", "app.toggleFullscreen",
                            "app.beginWindowDrag", "app.beginWindowResize", "app.minimizeWindow", "app.maximizeWindow",
                            "app.enterDaw", "app.frontendReady", "app.setSplashStatus", "app.enterPicker",
                            "app.requestWindowChromeState", "app.getResourceProviderRoot", "app.takeStartupNotices",
                            "app.getStartupProjectPath", "app.getPlatformInfo", "app.closeWindow", "app.confirmQuit",
                            "app.cancelQuit", "app.shutdownUiReady", "app.mirrorLocalStorage", "app.log",
                            "app.setNativeBackground", "app.setMenuModel", "app.setInAppOverlays", "app.setDocumentEdited" } },
        { F::recording, { "recording.start", "recording.stop", "recording.setMidiRecordSettings", "recording.applyRetrospective",
                          "recording.discard", "inputCapture.begin", "inputCapture.finish", "inputCapture.cancel" } },
        { F::midi, { "midi.previewNote", "midi.previewNoteOn", "midi.previewNoteOff", "midi.virtualNoteOn",
                     "midi.virtualNoteOff", "midi.setThruTrack", "midi.virtualAllNotesOff" } },
        { F::meteringAndRender, { "metering.getLevels", "metering.setPreFader", "bounce.deleteRender", "audio.writePeaksFile" } },
        { F::requestResources, { "bridge.beginRequestResource", "bridge.appendRequestResourceChunk",
                                 "bridge.commitRequestResource", "bridge.abortRequestResource", "bridge.writeRequestResource" } },
        { F::session, { "session.copyExternalPluginStateSidecars", "session.hydrate", "session.cancelHydrate",
                        "session.hydrateProgressPainted", "session.hydrateFinalize", "session.reset" } },
    };

    for (auto& [family, methods] : exactFamilies)
        for (auto* method : methods)
            EXPECT_EQ (classifyCommand (method), family) << method;
}

TEST (CommandChain, UnknownVerbsAnswerTheirGroupsTextOrTheGeneralOne)
{
    // The group named in the text is not always the one in the method: "clips.bogus" answers as a
    // regions method, because clips and regions share a family. "recording.bogus" and "app.bogus"
    // get the general text, as those groups have no wording of their own. "Tracks.getAll" shows
    // that case matters, and the empty name leaves nothing after the colon.
    const std::pair<const char*, const char*> cases[] = {
        { "plugins.bogus", "error: unknown plugins method: plugins.bogus" },
        { "recording.bogus", "error: unknown method: recording.bogus" },
        { "clips.bogus", "error: unknown regions method: clips.bogus" },
        { "transport.bogus", "error: unknown transport method: transport.bogus" },
        { "tracks.bogus", "error: unknown tracks method: tracks.bogus" },
        { "markers.bogus", "error: unknown markers method: markers.bogus" },
        { "automation.bogus", "error: unknown automation method: automation.bogus" },
        { "buses.bogus", "error: unknown buses method: buses.bogus" },
        { "devices.setBufferSize", "error: unknown devices method: devices.setBufferSize" },
        { "latency.bogus", "error: unknown latency method: latency.bogus" },
        { "sends.bogus", "error: unknown sends method: sends.bogus" },
        { "inserts.bogus", "error: unknown inserts method: inserts.bogus" },
        { "ostrevaneFx.bogus", "error: unknown ostrevaneFx method: ostrevaneFx.bogus" },
        { "preview.bogus", "error: unknown preview method: preview.bogus" },
        { "liveStream.bogus", "error: unknown liveStream method: liveStream.bogus" },
        { "fs.bogus", "error: unknown fs method: fs.bogus" },
        { "auth.bogus", "error: unknown auth method: auth.bogus" },
        { "app.bogus", "error: unknown method: app.bogus" },
        { "Tracks.getAll", "error: unknown method: Tracks.getAll" },
        { "", "error: unknown method: " },
    };

    // Classifies first and words the error second, so a wrong family shows up as a wrong text.
    for (auto& [method, text] : cases)
        EXPECT_EQ (unknownMethodText (classifyCommand (method), method), text) << method;

    // An "instruments." method the instruments module does not answer goes on down the chain.
    EXPECT_EQ (classifyCommand ("instruments.bogus", true), F::unknown);
    // With the flag set, the same name gets the general wording and no "unknown instruments
    // method"; without the flag, "instruments.contentStatus" in the first test reaches the
    // instruments family.
    EXPECT_EQ (unknownMethodText (classifyCommand ("instruments.bogus", true), "instruments.bogus"),
               "error: unknown method: instruments.bogus");
}
