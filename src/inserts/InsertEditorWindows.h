#pragma once

#include "inserts/InsertManager.h"

#include <map>
#include <memory>
#include <vector>

namespace ostrevane::inserts
{

class EditorCrashList;
class ExternalParameterGestureRelay;
class PluginEditorChangeWatch;
struct PluginEditorChangeWatchReading;

/** The inserts' floating editor windows: one per insert id, made through the host the
    main window sets, with a hosted plug-in's native editor attached below its page once
    the plug-in has loaded. Beside each attached editor it keeps the editor's state
    probe, its change watch entry and its gesture relay, and it guards the opening of
    editors that took a run down before (the editor crash list).

    A call into a hosted editor may run a message loop: while one is in progress, work
    that would pull the plug-in away waits until it returns. Message thread. */
class InsertEditorWindows
{
public:
    using PluginEditorWindow = InsertManager::PluginEditorWindow;
    using EditorStateProbe = InsertManager::EditorStateProbe;
    using EditorWindowHost = InsertManager::EditorWindowHost;

    /** Loads the crash list and promotes the last run's pedal (logging each entry). */
    InsertEditorWindows (InsertManager&, engine::EngineManager&);
    ~InsertEditorWindows();

    /** Until a host is set no window can be opened. */
    void setEditorWindowHost (EditorWindowHost);

    bool openInsertEditor (const juce::String& insertId);
    void tryAttachExternalEditor (const juce::String& insertId);
    void closeEditorWindow (const juce::String& insertId);
    void closeEditorWindowIfCurrent (const juce::String& insertId, PluginEditorWindow* window);
    void closeAllEditorWindows();
    void closeEditorsForTrack (const juce::String& trackId);
    void setInAppOverlays (std::vector<platform::InAppOverlay> overlays);
    bool handlePluginWindowCommand (const juce::String& senderInsertId, const juce::String& method, const juce::var& params);

    PluginEditorWindow* findEditorWindow (const juce::String& insertId) const;
    std::vector<juce::String> getEditorWindowIds() const;

    /** The probe of an attached hosted editor; null when none. */
    std::shared_ptr<EditorStateProbe> getEditorStateProbe (const juce::String& insertId) const;

    /** A digest of the hosted insert's state and parameter values, with its probe's
        latest change stamp. */
    PluginEditorChangeWatchReading readPluginState (const juce::String& insertId) const;

    /** The heartbeat's check of the watched editors: true when an edit inside a native
        editor was seen. */
    bool checkPluginEditorChanges (double nowMs);

    /** Runs a change the host makes, so that editors' watches and gesture relays take it
        as the host's own. */
    void runHostChange (const std::function<void()>& change);

    /** While a call into a hosted plug-in's editor is in progress, keeps fn to run once
        that call returns and answers true; otherwise answers false and does nothing. */
    bool deferWhileExternalEditorCall (std::function<void()> fn);
    void beginExternalEditorCall() noexcept                { ++editorCallDepth; }
    void endExternalEditorCall();
    bool isInExternalEditorCall() const noexcept           { return editorCallDepth > 0; }

    /** Plug-ins whose editor took a run down. */
    EditorCrashList& getEditorCrashList() noexcept          { return *editorCrashList; }

    /** Tells the user's edits inside native editors from the host's own changes. */
    PluginEditorChangeWatch& getChangeWatch() noexcept      { return *changeWatch; }

private:
    InsertManager& inserts;
    engine::EngineManager& engine;
    std::shared_ptr<bool> alive = std::make_shared<bool> (true);
    std::unique_ptr<EditorCrashList> editorCrashList;
    std::unique_ptr<PluginEditorChangeWatch> changeWatch;
    int editorCallDepth = 0;
    std::vector<std::function<void()>> deferredUntilEditorReturns;
    std::unique_ptr<EditorWindowHost> editorWindowHost;
    std::map<juce::String, std::unique_ptr<PluginEditorWindow>> editorWindows;
    std::map<juce::String, std::shared_ptr<EditorStateProbe>> editorStateProbes;
    std::map<juce::String, std::unique_ptr<ExternalParameterGestureRelay>> gestureRelays;
    std::vector<platform::InAppOverlay> inAppOverlays;

    void scheduleEditorCrashGuardTick();

    JUCE_DECLARE_NON_COPYABLE (InsertEditorWindows)
};

} // namespace ostrevane::inserts
