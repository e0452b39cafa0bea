#include "bridge/CommandChain.h"

#include <unordered_set>

namespace ostrevane::bridge
{
namespace
{
    using Names = std::unordered_set<std::string>;

    bool among (const Names& names, const juce::String& method)
    {
        return names.count (method.toStdString()) != 0;
    }

    const Names& diagnosticsNames()
    {
        static const Names names {
            "diagnostics.getQueuedReports", "diagnostics.prepareCaseUpload", "diagnostics.discardCaseUpload",
            "diagnostics.getQueuedReport", "diagnostics.acknowledgeQueuedReport", "diagnostics.reportUploadFailed",
            "diagnostics.enqueueReport", "diagnostics.breadcrumb", "diagnostics.profileBegin",
            "diagnostics.profilePhase", "diagnostics.profileContext", "diagnostics.profileEnd" };
        return names;
    }

    const Names& applicationNames()
    {
        static const Names names {
            "update.getState", "update.check", "update.updateNow", "update.updateOnNextLaunch", "update.dismiss",
            "update.copyDebugData", "clipboard.getText", "clipboard.setText",
            "app.toggleFullscreen", "app.beginWindowDrag", "app.beginWindowResize", "app.minimizeWindow",
            "app.maximizeWindow", "app.enterDaw", "app.frontendReady", "app.setSplashStatus", "app.enterPicker",
            "app.requestWindowChromeState", "app.getResourceProviderRoot", "app.takeStartupNotices",
            "app.getStartupProjectPath", "app.getPlatformInfo", "app.closeWindow", "app.confirmQuit",
            "app.cancelQuit", "app.shutdownUiReady", "app.mirrorLocalStorage", "app.log",
            "app.setNativeBackground", "app.setMenuModel", "app.setInAppOverlays", "app.setDocumentEdited" };
        return names;
    }

    const Names& recordingNames()
    {
        static const Names names {
            "recording.start", "recording.stop", "recording.setMidiRecordSettings", "recording.applyRetrospective",
            "recording.discard", "inputCapture.begin", "inputCapture.finish", "inputCapture.cancel" };
        return names;
    }

    const Names& midiNames()
    {
        static const Names names {
            "midi.previewNote", "midi.previewNoteOn", "midi.previewNoteOff", "midi.virtualNoteOn",
            "midi.virtualNoteOff", "midi.setThruTrack", "midi.virtualAllNotesOff" };
        return names;
    }

    const Names& meteringNames()
    {
        static const Names names { "metering.getLevels", "metering.setPreFader", "bounce.deleteRender", "audio.writePeaksFile" };
        return names;
    }

    const Names& requestResourceNames()
    {
        static const Names names {
            "bridge.beginRequestResource", "bridge.appendRequestResourceChunk", "bridge.commitRequestResource",
            "bridge.abortRequestResource", "bridge.writeRequestResource" };
        return names;
    }

    const Names& sessionNames()
    {
        static const Names names {
            "session.copyExternalPluginStateSidecars", "session.hydrate", "session.cancelHydrate",
            "session.hydrateProgressPainted", "session.hydrateFinalize", "session.reset" };
        return names;
    }
}

CommandFamily classifyCommand (const juce::String& m, bool skipInstruments)
{
    using F = CommandFamily;

    if (m == "engine.beginBulkEdit")                                    return F::bulkEditBegin;
    if (m == "engine.endBulkEdit")                                      return F::bulkEditEnd;
    if (m == "devices.recoveryUiReady")                                 return F::recoveryUiReady;
    if (m == "pluginWindow.forwardKey")                                 return F::pluginWindowForwardKey;
    if (m.startsWith ("pluginWindow."))                                 return F::pluginWindow;
    if (m.startsWith ("midiToolWindow."))                               return F::midiToolWindow;
    if (m.startsWith ("automationWindow.") || m.startsWith ("automationWindowPage.")) return F::automationWindow;
    if (m.startsWith ("midiEditor.") || m.startsWith ("midiEditorWindow."))           return F::midiEditorWindow;
    if (among (diagnosticsNames(), m))                                  return F::diagnostics;
    if (among (applicationNames(), m))                                  return F::application;
    if (m.startsWith ("transport."))                                    return F::transport;
    if (m.startsWith ("tracks."))                                       return F::tracks;
    if (m.startsWith ("automation."))                                   return F::automation;
    if (m.startsWith ("regions.") || m.startsWith ("clips."))           return F::regionsAndClips;
    if (m.startsWith ("markers."))                                      return F::markers;
    if (among (recordingNames(), m))                                    return F::recording;
    if (m.startsWith ("plugins."))                                      return F::plugins;
    if (m.startsWith ("buses."))                                        return F::buses;
    if (m.startsWith ("devices."))                                      return F::devices;
    if (m.startsWith ("latency."))                                      return F::latency;
    if (m == "mix.setPanDepth")                                         return F::panDepth;
    if (m.startsWith ("sends."))                                        return F::sends;
    if (among (midiNames(), m))                                         return F::midi;
    if (! skipInstruments && m.startsWith ("instruments."))             return F::instruments;
    if (m.startsWith ("inserts."))                                      return F::inserts;
    if (m.startsWith ("ostrevaneFx."))                                  return F::effectChain;
    if (among (meteringNames(), m))                                     return F::meteringAndRender;
    if (m.startsWith ("preview."))                                      return F::preview;
    if (m.startsWith ("liveStream."))                                   return F::liveStream;
    if (among (requestResourceNames(), m))                              return F::requestResources;
    if (m.startsWith ("fs."))                                           return F::fileService;
    if (m.startsWith ("auth."))                                         return F::signIn;
    if (m == "openExternalUrl")                                         return F::externalUrl;
    if (among (sessionNames(), m))                                      return F::session;
    if (m == "getCapabilities" || m == "engine.getEditGeneration")     return F::engineQueries;
    return F::unknown;
}

juce::String unknownMethodText (CommandFamily family, const juce::String& method)
{
    using F = CommandFamily;

    const char* group = [family]() -> const char*
    {
        switch (family)
        {
            case F::transport:       return "transport";
            case F::tracks:          return "tracks";
            case F::automation:      return "automation";
            case F::regionsAndClips: return "regions";
            case F::markers:         return "markers";
            case F::plugins:         return "plugins";
            case F::buses:           return "buses";
            case F::devices:         return "devices";
            case F::latency:         return "latency";
            case F::sends:           return "sends";
            case F::inserts:         return "inserts";
            case F::effectChain:     return "ostrevaneFx";
            case F::preview:         return "preview";
            case F::liveStream:      return "liveStream";
            case F::fileService:     return "fs";
            case F::signIn:          return "auth";
            default:                 return nullptr;
        }
    }();

    if (group == nullptr)
        return "error: unknown method: " + method;

    return juce::String ("error: unknown ") + group + " method: " + method;
}

} // namespace ostrevane::bridge
