/*
 * Opens, feeds and closes the windows in which inserts show their editors. Opening an external
 * plug-in takes two stages: openInsertEditor places the window and starts its timer, and
 * tryAttachExternalEditor is then called until the instance exists and its editor can be built and
 * attached. Window, state probe, gesture relay, change watch and crash-list opening are all keyed
 * by insert id, and closeEditorWindow takes them down together. Plug-in code may re-enter these
 * methods while an editor is being made, so lookups are repeated afterwards and other work can be
 * deferred. Callbacks that may run late hold a weak reference to alive and do nothing once it has
 * expired.
 */
#include "inserts/InsertEditorWindows.h"
#include "inserts/PluginEditorWindow.h"
#include "inserts/EditorCrashList.h"
#include "inserts/InsertChains.h"
#include "base/ValueReading.h"

#include "inserts/GestureRelay.h"
#include "inserts/PluginEditorChangeWatch.h"

#include "engine/EngineManager.h"
#include "platform/webview/GlibMainContextPump.h"
#include "pluginscan/ScanStateFolder.h"
#include "processors/UnavailableInsertPlugin.h"
#include "te/Engine.h"
#include "te/hosting/ExternalPlugin.h"
#include "te/hosting/Lv2SuilEditor.h"
#include "te/plugins/PluginManager.h"

#include <iostream>

namespace ostrevane::inserts
{
using engine::EngineManager;

using processors::UnavailableInsertPlugin;

juce::var makePluginWindowState (const juce::String& insertId, const juce::String& status, const juce::String& message)
{
    // Reference counted: the var returned below becomes its owner, so nothing here deletes it.
    auto* data = new juce::DynamicObject();
    data->setProperty ("insertId", insertId);
    data->setProperty ("status", status);

    // With an empty message the property is absent, not present and empty.
    if (message.isNotEmpty())
        data->setProperty ("message", message);

    return juce::var (data);
}

void InsertManager::PluginEditorWindow::sendWindowState (const juce::String& newStatus, const juce::String& newMessage)
{
    // Stored before sending, because a "pluginWindow.ready" command sends the same pair again to a
    // page that was not yet listening.
    status = newStatus;
    message = newMessage;
    pushEvent ("pluginWindowState", makePluginWindowState (insertId, status, message));
}

//==============================================================================
InsertManager::EditorStateProbe::EditorStateProbe (te::Plugin::Ptr p, juce::AudioProcessor& proc)
    : plugin (std::move (p)), processor (&proc)
{
    processor->addListener (this);
}

// A probe that closeEditorWindow has already detached passes through detach a second time, which
// does nothing.
InsertManager::EditorStateProbe::~EditorStateProbe()
{
    detach();
}

void InsertManager::EditorStateProbe::detach()
{
    // The listener is removed before the plug-in reference is dropped, since that reference may be
    // the last thing keeping the processor alive.
    if (processor != nullptr)
        processor->removeListener (this);

    processor = nullptr;
    plugin = nullptr;
}

//==============================================================================
namespace
{
    /** The editor of a hosted processor: its own when it has one and none is active, else
        the framework's generic parameter editor. */
    std::unique_ptr<juce::AudioProcessorEditor> createEditorFor (juce::AudioProcessor& processor)
    {
        std::unique_ptr<juce::AudioProcessorEditor> editor;
        auto* instance = dynamic_cast<juce::AudioPluginInstance*> (&processor);
        const bool lv2 = instance != nullptr && instance->getPluginDescription().pluginFormatName == "LV2";

        // Dereferences instance without a check, so it may be called only where lv2 is true, which
        // implies a non-null instance.
        const auto logFallback = [instance] (const juce::String& reason)
        {
            const auto line = "[InsertManager] The editor of " + instance->getName()
                            + " did not start (" + reason + "); showing the generic editor";
            std::cout << line << std::endl;
            juce::Logger::writeToLog (line);
        };

        // An LV2 plug-in's own UI is shown through suil in GTK, as LV2 hosts on this
        // desktop show it: JUCE's wrapper cannot start several of them (OpenGL UIs among
        // them) and leaves others blank. One that does not start is not tried again
        // through the wrapper. Without a GTK display the wrapper is all there is.
        if (lv2 && te::Lv2SuilEditor::canShowUis())
        {
            if (auto pump = platform::GlibMainContextPump::shared(); pump->start())
            {
                // There are three outcomes: an editor is returned as it is; no editor with hasUi
                // set leads to the generic one; no editor with hasUi clear falls through to the
                // JUCE route below.
                bool hasUi = false;
                juce::String reason;
                editor = te::Lv2SuilEditor::create (*instance, [pump] { pump->wakeUp(); }, hasUi, reason);

                if (editor != nullptr)
                    return editor;

                if (hasUi)
                {
                    logFallback (reason);
                    return std::make_unique<juce::GenericAudioProcessorEditor> (processor);
                }
            }
        }

        // A processor has one active editor at a time, and createEditorIfNeeded would hand back
        // the existing one. Taking that into this unique_ptr would give it two owners, hence the
        // check for an active editor first.
        if (processor.getActiveEditor() == nullptr && processor.hasEditor())
            editor.reset (processor.createEditorIfNeeded());

        // An LV2 UI that refused to start leaves the wrapper's editor without a window of
        // its own, sized to nothing, and the wrapper would go on calling the UI through
        // the null handle on its next idle tick. It goes now, before any tick: the UI is
        // never called again, and the generic editor takes its place.
        if (editor != nullptr && lv2 && (editor->getWidth() <= 0 || editor->getHeight() <= 0))
        {
            logFallback ("its LV2 UI made no window");
            editor.reset();
        }

        // Covers a processor without an editor, one whose editor is already active elsewhere, one
        // that returned null and the LV2 case just above.
        if (editor == nullptr)
            editor = std::make_unique<juce::GenericAudioProcessorEditor> (processor);

        return editor;
    }
} // namespace

InsertEditorWindows::InsertEditorWindows (InsertManager& owner, EngineManager& e)
    : inserts (owner), engine (e),
      editorCrashList (std::make_unique<EditorCrashList> (pluginscan::editorPedalFile(),
                                                          pluginscan::stateFolder().getChildFile ("plugin-editor-crash-list.txt"))),
      changeWatch (std::make_unique<PluginEditorChangeWatch>())
{
    // Runs before any editor can open, because the first opening rewrites the pedal file and the
    // names left by the previous run would be lost.
    for (const auto& entry : editorCrashList->promotePedalAtStartup())
    {
        const auto line = "[InsertManager] The previous run ended while the editor of " + entry.name
                            + " was opening; its editor now opens only on Open Anyway";
        std::cout << line << std::endl;
        juce::Logger::writeToLog (line);
    }
}

InsertEditorWindows::~InsertEditorWindows()
{
    // Done in the destructor's body, while the maps, the crash list and the change watch still
    // exist, since closing a window uses all of them.
    closeAllEditorWindows();
}

void InsertEditorWindows::setEditorWindowHost (EditorWindowHost host)
{
    editorWindowHost = std::make_unique<EditorWindowHost> (std::move (host));
}

InsertEditorWindows::PluginEditorWindow* InsertEditorWindows::findEditorWindow (const juce::String& insertId) const
{
    // The map keeps ownership: the pointer is good only until that window is closed, and an
    // unknown id gives null.
    const auto found = editorWindows.find (insertId);
    return found != editorWindows.end() ? found->second.get() : nullptr;
}

std::vector<juce::String> InsertEditorWindows::getEditorWindowIds() const
{
    // A copy of the keys, so that callers can close windows while they loop; closeEditorWindow
    // erases from the map itself.
    std::vector<juce::String> ids;
    for (const auto& [id, window] : editorWindows)
        ids.push_back (id);
    return ids;
}

std::shared_ptr<InsertEditorWindows::EditorStateProbe> InsertEditorWindows::getEditorStateProbe (const juce::String& insertId) const
{
    const auto found = editorStateProbes.find (insertId);
    return found != editorStateProbes.end() ? found->second : nullptr;
}

// True means that a window for the insert exists. For an external plug-in this says nothing yet
// about its editor, which is attached later or replaced by an error message in the window.
bool InsertEditorWindows::openInsertEditor (const juce::String& insertId)
{
    auto* plugin = inserts.chains().findInsert (insertId);

    if (plugin == nullptr || dynamic_cast<UnavailableInsertPlugin*> (plugin) != nullptr)
        return false;

    // A second request brings the existing window forward, which keeps it to one window per
    // insert.
    if (auto* open = findEditorWindow (insertId))
    {
        open->acknowledgeOverlays();
        open->present();
        return true;
    }

    if (editorWindowHost == nullptr || editorWindowHost->makeWindow == nullptr)
        return false;

    const auto name = getPluginDisplayName (*plugin);
    const bool external = dynamic_cast<te::ExternalPlugin*> (plugin) != nullptr;

    try
    {
        auto window = editorWindowHost->makeWindow (insertId, name, external);
        if (window == nullptr)
            return false;

        // The window can outlive this object or call back late. Each callback tests this before it
        // touches a member through this.
        const std::weak_ptr<bool> weak = alive;
        // The window passes itself along, so a late close from an earlier window cannot close a
        // newer one that has taken over the same insert id.
        window->onClose = [this, weak, insertId] (PluginEditorWindow* w)
        {
            if (! weak.expired())
                closeEditorWindowIfCurrent (insertId, w);
        };
        window->onOpenEditor = [this, weak, insertId]
        {
            if (! weak.expired())
                tryAttachExternalEditor (insertId);
        };
        window->onWindowKey = [this, weak] (const juce::var& key)
        {
            if (! weak.expired() && inserts.pluginWindowKeySink != nullptr)
                inserts.pluginWindowKeySink (key);
        };

        // Asked again after makeWindow: if that call led to another window for this insert, the
        // placed one stays and the local one is destroyed on return.
        if (editorWindows.count (insertId) > 0)
            return false;

        // Placed in the map before its page loads, because handlePluginWindowCommand refuses
        // commands from a sender that has no window there.
        auto& placed = *(editorWindows[insertId] = std::move (window));
        placed.setInAppOverlays (inAppOverlays);
        placed.acknowledgeOverlays();
        placed.loadPage();
        // Other inserts have no native editor to wait for and are ready at once; an external one
        // stays at "loading" until its editor is attached or an error is shown.
        placed.sendWindowState (external ? "loading" : "ready", {});

        if (external)
            placed.startEditorTimer();

        placed.showTransparent();
        // Looked up afresh, since the window may have been closed while it was being shown.
        return editorWindows.count (insertId) > 0;
    }
    catch (...)
    {
        // Works whether the exception came before or after the window was placed, as closing an id
        // without a window does no harm.
        closeEditorWindow (insertId);
        return false;
    }
}

// One attempt to build and attach the editor. An instance that is still being created leaves
// everything as it was for the next attempt; otherwise the attempt ends in an attached editor, an
// error in the window or a wait for the user's approval.
void InsertEditorWindows::tryAttachExternalEditor (const juce::String& insertId)
{
    inserts.markInsertStateDirty (insertId);

    auto* first = findEditorWindow (insertId);
    // A repeated call after a successful attachment ends here, so a second editor is never built
    // for the same window.
    if (first == nullptr || first->hasNativeEditor())
        return;

    // The plug-in's code may run a message loop: the window may go meanwhile.
    const juce::WeakReference<PluginEditorWindow> window (first);

    auto* plugin = inserts.chains().findInsert (insertId);
    auto* external = dynamic_cast<te::ExternalPlugin*> (plugin);

    if (external == nullptr)
    {
        window->showEditorError ("The plugin was removed before its editor loaded.");
        return;
    }

    const auto name = getPluginDisplayName (*external);
    auto* processor = external->getAudioPluginInstance();

    if (processor == nullptr)
    {
        // Still being created: the window's timer asks again.
        if (external->isInstanceCreationPending())
            return;

        const auto error = external->getLoadError();
        window->showEditorError (error.isNotEmpty() ? error : juce::String ("The plugin editor could not be initialized."));
        return;
    }

    const auto identifier = external->getPluginDescription().createIdentifierString();
    auto& crashList = (*editorCrashList);
    crashList.ensureLoaded();

    // A listed plug-in is not opened without approval. The first call stops the timer and sends
    // the plug-in's name as the message; later ones see awaitingOpenApproval and return without
    // sending it again.
    if (crashList.contains (identifier) && ! window->openAnywayApproved)
    {
        if (window->isExternal && ! window->hasNativeEditor() && ! window->awaitingOpenApproval)
        {
            window->awaitingOpenApproval = true;
            window->stopEditorTimer();
            window->sendWindowState ("editorCrashed", name);
            window->presentWhenReady();
        }
        return;
    }

    // The pedal file must name the plug-in before any of its editor code runs. If the process died
    // inside createEditorFor, the next start would otherwise have nothing to move onto the crash
    // list.
    crashList.beginOpening (insertId, identifier, name, juce::Time::getMillisecondCounterHiRes());
    // Once true, the opening stays recorded until it has survived or the window closes; while
    // false, the opening is ended at the bottom of this method.
    bool attached = false;

    // From here to endExternalEditorCall no path returns, so the depth is raised and lowered in
    // pairs.
    beginExternalEditorCall();
    const auto generation = engine.getEditGeneration();
    // Holds a reference, so the plug-in object survives even if it is removed from its chain while
    // the editor is being made.
    const te::Plugin::Ptr keptPlugin (external);

    try
    {
        std::unique_ptr<juce::AudioProcessorEditor> editor;

        // An exception from the plug-in becomes a null editor and so takes the same error path as
        // a refusal.
        try
        {
            editor = createEditorFor (*processor);
        }
        catch (...)
        {
            editor.reset();
        }

        if (editor == nullptr)
        {
            if (window != nullptr)
                window->showEditorError ("The plugin editor could not be opened.");
        }
        else if (auto* now = dynamic_cast<te::ExternalPlugin*> (inserts.chains().findInsert (insertId));
                 now != external || now->getAudioPluginInstance() != processor || engine.getEditGeneration() != generation)
        {
            // The plug-in, its instance or the whole edit was replaced while createEditorFor ran.
            // The editor belongs to the earlier processor, so it is destroyed rather than attached
            // to the window.
            editor.reset();
            if (window != nullptr)
                window->showEditorError ("The plugin changed while its editor was opening.");
        }
        else if (window == nullptr)
        {
            // The window was closed in the meantime: nobody is left to tell, and the editor is
            // dropped.
            editor.reset();
        }
        else
        {
            juce::String error;

            if (! window->attachNativeEditor (std::move (editor), error))
            {
                // The weak reference is tested again, because attaching can also run code that
                // closes the window.
                if (window != nullptr)
                    window->showEditorError (error.isNotEmpty() ? error : juce::String ("The plugin editor could not be attached."));
            }
            else
            {
                // Set before the remaining steps, so that an exception in one of them neither puts
                // an error over a working editor nor ends its opening early.
                attached = true;
                scheduleEditorCrashGuardTick();

                // Stored before the watch starts below, since readPluginState takes the time of
                // the last change from this probe.
                if (auto* instance = external->getAudioPluginInstance())
                    editorStateProbes[insertId] = std::make_shared<EditorStateProbe> (keptPlugin, *instance);

                changeWatch->watch (insertId, readPluginState (insertId));

                // The old relay is erased first: a plain assignment would build the new one while
                // the old one still existed.
                gestureRelays.erase (insertId);
                gestureRelays[insertId] = std::make_unique<ExternalParameterGestureRelay> (*external, insertId,
                    [this, weak = std::weak_ptr<bool> (alive)] (const juce::var& record)
                    {
                        if (! weak.expired() && inserts.automationRequestSink != nullptr)
                            inserts.automationRequestSink (record);
                    }, &inserts.hostSetDepth);
            }
        }
    }
    catch (...)
    {
        if (window != nullptr && ! attached)
            window->showEditorError ("The plugin editor could not be opened.");
    }

    // The editor code came back without taking the process down, so a failed attempt must not
    // leave the plug-in in the pedal file.
    if (! attached)
        crashList.endOpening (insertId);

    endExternalEditorCall();
}

void InsertEditorWindows::scheduleEditorCrashGuardTick()
{
    // The delay is 50 ms longer than the 3000 ms an opening must last. The opening is dated before
    // its editor is made: one begun at 10000 and attached at 10400 is checked at about 13450, when
    // it is 3450 ms old. If the window has closed by then, its opening has already been ended.
    juce::Timer::callAfterDelay (3050, [this, weak = std::weak_ptr<bool> (alive)]
    {
        if (! weak.expired())
            (*editorCrashList).settleSurvivedOpenings (juce::Time::getMillisecondCounterHiRes());
    });
}

//==============================================================================
void InsertEditorWindows::closeEditorWindow (const juce::String& insertId)
{
    // A last look at the state: an edit just before closing still counts. While an
    // editor is being made, the plug-in is not read.
    if (changeWatch->isWatching (insertId))
        changeWatch->endWatch (insertId, editorCallDepth < 1 ? readPluginState (insertId) : PluginEditorChangeWatchReading {},
                               juce::Time::getMillisecondCounterHiRes());

    // Comes after the last reading above, which still needs the probe's time of last change.
    if (auto probe = editorStateProbes.find (insertId); probe != editorStateProbes.end())
    {
        auto held = std::move (probe->second);
        editorStateProbes.erase (probe);
        // Lets go of the plug-in at once; the delayed callback keeps only the emptied probe alive.
        held->detach();

        // Notifications already on their way may still reach the probe for a while.
        juce::Timer::callAfterDelay (2000, [held] {});
    }

    gestureRelays.erase (insertId);
    (*editorCrashList).endOpening (insertId);

    if (auto found = editorWindows.find (insertId); found != editorWindows.end())
    {
        // Moved out and erased before hiding, so code that re-enters during the close finds no
        // window under this id and cannot close it twice.
        auto window = std::move (found->second);
        editorWindows.erase (found);

        if (window != nullptr)
        {
            window->hideForClosing();

            // Messages about the editor's native window may still be queued: it goes after them.
            engine.getEngine().getPluginManager().retiringEditors.retire (window->takeNativeEditor());
        }
    }
}

void InsertEditorWindows::closeEditorWindowIfCurrent (const juce::String& insertId, PluginEditorWindow* window)
{
    // Compares the address with the window now held for the id, so a request from a window that
    // has been replaced is ignored.
    if (window != nullptr && findEditorWindow (insertId) == window)
        closeEditorWindow (insertId);
}

void InsertEditorWindows::closeAllEditorWindows()
{
    for (const auto& id : getEditorWindowIds())
        closeEditorWindow (id);
}

void InsertEditorWindows::closeEditorsForTrack (const juce::String& trackId)
{
    auto* track = inserts.chains().findTrack (trackId);

    for (const auto& id : getEditorWindowIds())
    {
        auto* plugin = inserts.chains().findInsert (id);
        // Windows whose insert can no longer be found are closed too, whichever track was asked
        // for. With an unknown track those are the only ones closed.
        if (plugin == nullptr || (track != nullptr && plugin->getOwnerTrack() == track))
            closeEditorWindow (id);
    }
}

void InsertEditorWindows::setInAppOverlays (std::vector<platform::InAppOverlay> overlays)
{
    // Kept as well as passed on: openInsertEditor gives the same list to windows opened later.
    inAppOverlays = std::move (overlays);

    for (auto& [id, window] : editorWindows)
        if (window != nullptr)
            window->setInAppOverlays (inAppOverlays);
}

// True means the command was recognised, even when it had no effect, such as a resize of an editor
// that cannot be resized. False means an unknown method, a sender without a window or an insert id
// that differs from the sender.
bool InsertEditorWindows::handlePluginWindowCommand (const juce::String& sender, const juce::String& method, const juce::var& params)
{
    const auto requested = params["insertId"].isString() ? json::textOf (params["insertId"]) : juce::String();

    // A window may command only itself: sender "a" with insertId "b" is refused, while a missing
    // insertId is accepted.
    if (sender.isEmpty() || (requested.isNotEmpty() && requested != sender))
        return false;

    auto* window = findEditorWindow (sender);
    if (window == nullptr)
        return false;

    if (method == "pluginWindow.close")
    {
        // Posted, so that the window is not destroyed while a command from its own page is still
        // being handled. By the time it runs, the window may be gone or replaced, and both are
        // checked.
        juce::MessageManager::callAsync ([this, weak = std::weak_ptr<bool> (alive), w = juce::WeakReference<PluginEditorWindow> (window), sender]
        {
            if (! weak.expired() && w != nullptr)
                closeEditorWindowIfCurrent (sender, w.get());
        });
        return true;
    }

    if (method == "pluginWindow.beginDrag")
    {
        window->beginDrag();
        return true;
    }

    if (method == "pluginWindow.beginResize")
    {
        if (window->isExternal && window->hasNativeEditor() && window->isEditorResizable())
            window->beginResize (json::textOf (params["direction"]));
        return true;
    }

    if (method == "pluginWindow.ready")
    {
        // A missing or non-numeric value becomes 0 and a fraction is cut off, so 480.7 gives 480.
        // Either dimension at 0 or below makes the report count as unsized.
        const auto readInt = [&params] (const char* key) { const auto v = params[key]; return v.isInt() || v.isInt64() || v.isDouble() ? (int) v : 0; };
        const int width = readInt ("contentWidth"), height = readInt ("contentHeight");
        const bool sized = width > 0 && height > 0;

        // While approval is awaited, a report with a size does no more than fit the window to the
        // page. A report without one goes on and receives the current status.
        if (sized && window->awaitingOpenApproval)
        {
            if (window->isExternal)
                window->applyContentSize (width, height, 180, false);
            return true;
        }

        // The page may have loaded after the status was first sent, so it is sent the stored one
        // now.
        window->sendWindowState (window->status, window->message);

        if (sized && ! window->isExternal)
            window->applyContentSize (width, height, 240, true);

        window->markWebSurfaceReady();
        return true;
    }

    if (method == "pluginWindow.presentReady")
    {
        window->requestPresent();
        return true;
    }

    if (method == "pluginWindow.openAnyway")
    {
        window->approveOpenAnyway();
        return true;
    }

    return false;
}

//==============================================================================
bool InsertEditorWindows::deferWhileExternalEditorCall (std::function<void()> fn)
{
    // True means the task was taken and will run later, so the caller must not run it as well.
    // False leaves the work to the caller.
    if (editorCallDepth <= 0 || fn == nullptr)
        return false;

    deferredUntilEditorReturns.push_back (std::move (fn));
    return true;
}

void InsertEditorWindows::endExternalEditorCall()
{
    // Calls can nest: going from 2 to 1 posts nothing, and only the step from 1 to 0 releases the
    // tasks. An end without a begin leaves the depth at 0.
    if (editorCallDepth > 0 && --editorCallDepth == 0)
    {
        if (deferredUntilEditorReturns.empty())
            return;

        // Posted, not run here: the caller is still inside the editor code's frames, and
        // a deferred deletion must not pull the plug-in out from under them. The tasks
        // keep their arrival order; once the windows are gone the rest are dropped.
        auto deferred = std::make_shared<std::vector<std::function<void()>>> (std::move (deferredUntilEditorReturns));
        // A moved-from vector has no guaranteed content. Clearing it ensures that tasks deferred
        // from now on start a new batch.
        deferredUntilEditorReturns.clear();

        juce::MessageManager::callAsync ([weak = std::weak_ptr<bool> (alive), deferred]
        {
            for (auto& fn : *deferred)
            {
                // Tested before every task, because the one before it may have destroyed this
                // object.
                if (weak.expired())
                    return;

                fn();
            }
        });
    }
}

//==============================================================================
PluginEditorChangeWatchReading InsertEditorWindows::readPluginState (const juce::String& insertId) const
{
    // Reduces the plug-in's state and parameter values to one digest, so that two readings can be
    // compared cheaply. Without an instance, or when the plug-in throws, valid is not set here,
    // though the time of the last change is still filled in.
    PluginEditorChangeWatchReading reading;

    if (auto probe = getEditorStateProbe (insertId))
        reading.lastChangeMs = probe->getLastChangeMs();

    auto* external = dynamic_cast<te::ExternalPlugin*> (inserts.chains().findInsert (insertId));
    auto* instance = external != nullptr ? external->getAudioPluginInstance() : nullptr;
    if (instance == nullptr)
        return reading;

    juce::MemoryBlock state;
    try
    {
        instance->getStateInformation (state);
    }
    catch (...)
    {
        return reading;
    }

    auto h = fnv1a (state.getData(), state.getSize());

    // The state's length is hashed after its bytes, lowest byte first, which marks where the state
    // ends and the parameters begin. A size of 300 gives 44, 1 and six zeros.
    juce::uint8 length[8];
    auto size = (juce::uint64) state.getSize();
    for (auto& byte : length)
    {
        byte = (juce::uint8) (size & 0xff);
        size >>= 8;
    }
    h = fnv1a (length, sizeof (length), h);

    for (auto* parameter : instance->getParameters())
    {
        // A null parameter counts as 0, so every position in the list still adds four bytes.
        const float value = parameter != nullptr ? parameter->getValue() : 0.0f;
        juce::uint32 bits;
        std::memcpy (&bits, &value, sizeof (bits));
        // Built by shifting, so the byte order does not depend on the machine: 1.0f has the bits
        // 3F800000 and gives 00, 00, 80, 3F.
        const juce::uint8 le[4] = { (juce::uint8) bits, (juce::uint8) (bits >> 8), (juce::uint8) (bits >> 16), (juce::uint8) (bits >> 24) };
        h = fnv1a (le, sizeof (le), h);
    }

    reading.digest = h;
    reading.valid = true;
    return reading;
}

bool InsertEditorWindows::checkPluginEditorChanges (double nowMs)
{
    return changeWatch->checkAll (nowMs, [this] (const juce::String& id) { return readPluginState (id); });
}

void InsertEditorWindows::runHostChange (const std::function<void()>& change)
{
    // The ids are collected before the change runs, since the change may close windows and alter
    // the map.
    std::vector<juce::String> watched;

    if (changeWatch->hasEntries())
        for (const auto& id : getEditorWindowIds())
            if (changeWatch->isWatching (id))
                watched.push_back (id);

    const auto before = juce::Time::getMillisecondCounterHiRes();
    // Read before the change, so an edit the user has already made in the editor is in this
    // reading and is not mixed with what the host sets next.
    for (const auto& id : watched)
        changeWatch->noteHostSet (id, readPluginState (id), before);

    {
        const auto depth = inserts.hostSetDepth;
        ++inserts.hostSetDepth;
        // Puts back the saved depth even if the change throws. Nested calls each restore their own
        // starting value.
        const juce::ScopeGuard restore { [this, depth] { inserts.hostSetDepth = depth; } };
        change();
    }

    // Taken anew because the change itself may take a while; the hold-off starts from its end.
    const auto after = juce::Time::getMillisecondCounterHiRes();
    for (const auto& id : watched)
        changeWatch->holdOff (id, after);
}

} // namespace ostrevane::inserts
