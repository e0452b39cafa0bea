/*
 * Creates, places and lets go of the editor window and its tool windows, of which there is at most
 * one per tool id. The placing functions turn the list of displays and a wished size into bounds,
 * and the host builds a window with them, wires its callbacks and starts it transparent until its
 * page reports ready. Windows report back with a safe pointer to themselves, which is compared
 * with the window held now, so a late report from a replaced window is ignored. A window that is
 * closed is first taken out of the host's members and then handed to the deferred deletion,
 * because the call may come from the window itself.
 */
#include "midieditorwindow/MidiEditorWindowHost.h"

#include "midieditorwindow/MidiEditorWindow.h"

namespace ostrevane::midieditorwindow
{

namespace
{
    constexpr juce::Point<int> editorDefaultSize { 960, 600 };
    // Takes precedence over the size of the display: on a work area 600 wide the editor is still
    // 640 wide.
    constexpr juce::Point<int> editorMinimumSize { 640, 400 };

    // Each row holds the id used in commands, the title, the default size and the minimum size. An
    // id missing here is unknown to the bridge as well, which looks it up through findMidiTool.
    const MidiToolSpec midiTools[] {
        { "eventOperations",       "Event Operations",                { 610, 470 }, { 460, 340 } },
        { "notationTrackSettings", "Notation Display Track Settings", { 340, 346 }, { 320, 330 } },
        { "eventList",             "MIDI Event List",                 { 520, 520 }, { 420, 280 } },
    };

    juce::int64 overlap (juce::Rectangle<int> a, juce::Rectangle<int> b)
    {
        // Widened to 64 bits before the subtraction, so neither the difference nor the area
        // overflows. For {0, 0, 100, 100} and {80, 50, 100, 100} this gives 20 and 50, an area of
        // 1000.
        const auto w = (juce::int64) juce::jmin (a.getRight(), b.getRight()) - juce::jmax (a.getX(), b.getX());
        const auto h = (juce::int64) juce::jmin (a.getBottom(), b.getBottom()) - juce::jmax (a.getY(), b.getY());
        // The signs are tested first because two negative sides would multiply to a positive area
        // for rectangles that lie apart.
        return w < 0 || h < 0 ? 0 : w * h;
    }

    using Safe = juce::Component::SafePointer<MidiEditorWindow>;
} // namespace

//==============================================================================
const MidiToolSpec* findMidiTool (const juce::String& toolId)
{
    // The result points into the static table, so it stays valid and must not be deleted. Ids are
    // compared exactly, with case.
    for (const auto& tool : midiTools)
        if (toolId == tool.id)
            return &tool;

    return nullptr;
}

juce::Rectangle<int> primaryWorkArea (const std::vector<DisplayArea>& displays, juce::Rectangle<int> fallback)
{
    for (const auto& display : displays)
        if (display.isMain)
            return display.userArea;

    // Without a display marked as main the first one serves; the fallback is used only when there
    // are none at all.
    return displays.empty() ? fallback : displays.front().userArea;
}

juce::Rectangle<int> workAreaFor (const std::vector<DisplayArea>& displays, juce::Rectangle<int> rect,
                                  juce::Rectangle<int> fallback)
{
    const DisplayArea* best = nullptr;
    juce::int64 bestOverlap = 0;

    for (const auto& display : displays)
        if (const auto o = overlap (display.totalArea, rect); o > bestOverlap)
        {
            best = &display;
            bestOverlap = o;
        }

    if (best != nullptr)
        return best->userArea;

    // The rectangle lies on no display, so the main one is taken. Unlike primaryWorkArea this does
    // not settle for the first display when none is main.
    for (const auto& display : displays)
        if (display.isMain)
            return display.userArea;

    return fallback;
}

juce::Point<int> clampInto (juce::Rectangle<int> area, juce::Point<int> position, juce::Point<int> size)
{
    // The inner maximum keeps the upper limit from falling below the lower one when the size
    // exceeds the area; the window then starts at the left or top edge. Otherwise, with an area
    // from 0 to 1920 and a width of 960, a wished x of 1500 becomes 960.
    const auto x = juce::jlimit (area.getX(), juce::jmax (area.getX(), area.getRight() - size.x), position.x);
    const auto y = juce::jlimit (area.getY(), juce::jmax (area.getY(), area.getBottom() - size.y), position.y);
    return { x, y };
}

juce::Rectangle<int> placeEditorWindow (const std::vector<DisplayArea>& displays,
                                        std::optional<juce::Rectangle<int>> requested)
{
    const auto primary = primaryWorkArea (displays, { 0, 0, editorDefaultSize.x, editorDefaultSize.y });

    if (! requested.has_value())
    {
        // Default size, cut to the work area but never below the minimum: an area of 800 by 500
        // gives 800 by 500, one of 600 by 300 gives 640 by 400.
        const juce::Point<int> size { juce::jmax (editorMinimumSize.x, juce::jmin (editorDefaultSize.x, primary.getWidth())),
                                      juce::jmax (editorMinimumSize.y, juce::jmin (editorDefaultSize.y, primary.getHeight())) };
        // On a work area of 1920 by 1040 at the origin this gives 480, 220. On one 800 wide it
        // gives -80, which the clamp moves to 0.
        const juce::Point<int> centred { primary.getX() + (primary.getWidth() - editorDefaultSize.x) / 2,
                                         primary.getY() + (primary.getHeight() - editorDefaultSize.y) / 2 };
        const auto position = clampInto (primary, centred, size);
        return { position.x, position.y, size.x, size.y };
    }

    // Stays the primary area if the wished bounds touch no display, as after a monitor was
    // unplugged. Bounds of {3000, 100, 960, 600} on a single area of 1920 by 1040 then become
    // {960, 100, 960, 600}.
    auto area = primary;
    juce::int64 bestOverlap = 0;

    for (const auto& display : displays)
        if (const auto o = overlap (display.userArea, *requested); o > bestOverlap)
        {
            area = display.userArea;
            bestOverlap = o;
        }

    const juce::Point<int> size { juce::jmax (editorMinimumSize.x, juce::jmin (requested->getWidth(), area.getWidth())),
                                  juce::jmax (editorMinimumSize.y, juce::jmin (requested->getHeight(), area.getHeight())) };
    const auto position = clampInto (area, requested->getPosition(), size);
    return { position.x, position.y, size.x, size.y };
}

juce::Rectangle<int> placeToolWindow (const std::vector<DisplayArea>& displays, juce::Rectangle<int> editor,
                                      juce::Point<int> defaultSize)
{
    const auto area = workAreaFor (displays, editor, { 0, 0, defaultSize.x, defaultSize.y });
    const juce::Point<int> size { juce::jmin (defaultSize.x, area.getWidth()), juce::jmin (defaultSize.y, area.getHeight()) };
    // Centred over the editor, not the display. For an editor at {480, 220, 960, 600} and a tool
    // of 610 by 470 this gives 655, 285; the clamp matters when the editor hangs over an edge of
    // the screen.
    const juce::Point<int> centred { editor.getX() + editor.getWidth() / 2 - size.x / 2,
                                     editor.getY() + editor.getHeight() / 2 - size.y / 2 };
    const auto position = clampInto (area, centred, size);
    return { position.x, position.y, size.x, size.y };
}

//==============================================================================
MidiEditorWindowHostImpl::MidiEditorWindowHostImpl (EditorViewFactory editorViews, EditorAddressBuilder editorAddress,
                                                    WindowPointer mainWindow, ToolViewFactory toolViews,
                                                    ToolAddressBuilder toolAddress, SecondaryWindowServices windowServices)
    : editorOptionsFactory (std::move (editorViews)), editorUrlBuilder (std::move (editorAddress)),
      toolOptionsFactory (std::move (toolViews)), toolUrlBuilder (std::move (toolAddress)),
      owner (mainWindow), services (std::move (windowServices)), pendingDeletion (std::make_unique<DisposedWindows>())
{
}

MidiEditorWindowHostImpl::~MidiEditorWindowHostImpl()
{
    // The tool windows go before the editor window, which is their owner. Deletion is immediate
    // here, since the object that defers it goes away too; its reset at the end deletes what was
    // still pending.
    for (auto& [tool, window] : toolWindows)
        DisposedWindows::deleteNow (std::move (window));

    toolWindows.clear();
    DisposedWindows::deleteNow (std::move (editorWindow));
    pendingDeletion.reset();
}

MidiEditorWindow* MidiEditorWindowHostImpl::getToolWindow (const juce::String& toolId) const
{
    const auto found = toolWindows.find (toolId);
    return found != toolWindows.end() ? found->second.get() : nullptr;
}

void MidiEditorWindowHostImpl::disposeToolWindows()
{
    // Emptied before the first window is stopped, so a call that comes back into the host
    // meanwhile finds no tool window.
    auto windows = std::exchange (toolWindows, {});

    for (auto& [tool, window] : windows)
        pendingDeletion->dispose (std::move (window));
}

void MidiEditorWindowHostImpl::openWindow (const juce::String& trackId, const juce::String& title,
                                           std::optional<juce::Rectangle<int>> requestedBounds, bool)
{
    // There is no reuse: an open editor and its tools are let go of, even for the same track. The
    // focus wish is not needed here, as it arrives through focusEditor once the page is ready.
    disposeToolWindows();
    pendingDeletion->dispose (std::move (editorWindow));

    // Tested after the disposal, so the old windows are gone even if no new one can be made.
    if (editorOptionsFactory == nullptr || editorUrlBuilder == nullptr)
        return;

    const auto displays = services.displays != nullptr ? services.displays() : std::vector<DisplayArea>();
    const auto bounds = placeEditorWindow (displays, requestedBounds);

    try
    {
        editorWindow = std::make_unique<MidiEditorWindow> (title, editorUrlBuilder (trackId), editorOptionsFactory, bounds, owner,
                                                           editorMinimumSize, true, "midi_editor_window",
                                                           keepOnTop ? FloatingPluginWindow::Layer::keptAboveOwner
                                                                     : FloatingPluginWindow::Layer::unowned,
                                                           services);

        // Both callbacks carry a pointer that turns null with the window, and they are set before
        // start so that no early report is lost.
        const Safe safe (editorWindow.get());
        editorWindow->onCloseRequested = [this, safe] { editorCloseRequested (safe); };
        editorWindow->onBoundsChanged = [this, safe] (juce::Rectangle<int> b) { editorBoundsChanged (safe, b); };

        // Overlays open now were there before the window: only later ones push it behind.
        editorWindow->setInAppOverlays (overlayRects);
        editorWindow->acknowledgeOverlays();
        editorWindow->start();
    }
    catch (...)
    {
        // A failure ends here and never reaches the caller; the host is left without an editor
        // window, which its other methods allow for.
        pendingDeletion->dispose (std::move (editorWindow));
    }
}

void MidiEditorWindowHostImpl::raise (const juce::String& trackId, const juce::String& title, bool focus)
{
    if (editorWindow == nullptr)
        return;

    // An explicit wish for focus treats the overlays open now like those present at opening, so
    // they don't push the window behind again.
    if (focus)
        editorWindow->acknowledgeOverlays();

    if (editorWindow->isClosing())
        return;

    const auto address = editorUrlBuilder != nullptr ? editorUrlBuilder (trackId) : juce::String();

    if (title != editorWindow->getName())
        editorWindow->setName (title);

    // Used by later reloads; the page itself is not navigated.
    if (address.isNotEmpty())
        editorWindow->pageUrl = address;

    // A window whose page is not ready must stay transparent; its reveal comes later through
    // focusEditor.
    if (editorWindow->isRevealed() && focus)
        editorWindow->reveal (true);
}

// Does not call onEditorClosed: that is for a window that asked to close by itself, while here the
// caller already knows.
void MidiEditorWindowHostImpl::closeWindow()
{
    disposeToolWindows();
    pendingDeletion->dispose (std::move (editorWindow));
}

void MidiEditorWindowHostImpl::pushToEditor (const juce::String& event, const juce::var& data)
{
    if (editorWindow != nullptr)
        editorWindow->pushEvent (event, data);
}

void MidiEditorWindowHostImpl::focusEditor (bool focus)
{
    if (editorWindow != nullptr)
        editorWindow->reveal (focus);
}

void MidiEditorWindowHostImpl::beginEditorDrag()
{
    if (editorWindow != nullptr && ! editorWindow->isClosing())
        services.chrome->beginWindowDrag (*editorWindow);
}

void MidiEditorWindowHostImpl::beginEditorResize (const juce::String& edge)
{
    if (editorWindow != nullptr && ! editorWindow->isClosing() && editorWindow->isResizable())
        services.chrome->beginWindowResize (*editorWindow, edge);
}

void MidiEditorWindowHostImpl::setKeepOnTop (bool keep)
{
    // Remembered even with no window open, because openWindow chooses the layer of the next one
    // from it.
    keepOnTop = keep;

    if (editorWindow != nullptr)
        editorWindow->setOwnerMode (keep ? FloatingPluginWindow::Layer::keptAboveOwner : FloatingPluginWindow::Layer::unowned);
}

bool MidiEditorWindowHostImpl::isFrontmost() const
{
    const auto frontmost = [] (MidiEditorWindow* w)
    {
        // Being the active window is not enough: one that is minimised or not showing does not
        // count.
        return w != nullptr && w->isShowing() && ! w->isMinimised() && w->isActiveWindow();
    };

    if (frontmost (editorWindow.get()))
        return true;

    // The editor counts as frontmost while one of its tool windows is in front.
    for (const auto& [tool, window] : toolWindows)
        if (frontmost (window.get()))
            return true;

    return false;
}

void MidiEditorWindowHostImpl::openToolWindow (const juce::String& toolId, const juce::String& trackId)
{
    if (auto* existing = getToolWindow (toolId))
    {
        // If its page is still loading, nothing is done: focusToolWindow reveals and focuses it
        // once it is ready.
        if (existing->isRevealed())
            existing->reveal (true);
        return;
    }

    const auto* spec = findMidiTool (toolId);

    if (spec == nullptr || editorWindow == nullptr || toolOptionsFactory == nullptr || toolUrlBuilder == nullptr)
        return;

    const auto displays = services.displays != nullptr ? services.displays() : std::vector<DisplayArea>();
    const auto bounds = placeToolWindow (displays, editorWindow->getScreenBounds(), spec->defaultSize);
    const auto tag = "#midi-tool-window:" + toolId;
    // A window's view factory takes the window alone, so the tag is bound here. The factory is
    // copied into the function, which therefore does not depend on the host's member.
    const MidiEditorWindow::ViewFactory views = [factory = toolOptionsFactory, tag] (WindowPointer window)
    {
        return factory (tag, window);
    };

    std::unique_ptr<MidiEditorWindow> window;

    try
    {
        // Owned by the editor window, not the main window. Only the close callback is set below,
        // so moves and resizes of a tool window are not reported.
        window = std::make_unique<MidiEditorWindow> (spec->title, toolUrlBuilder (toolId, trackId), views, bounds,
                                                     WindowPointer (editorWindow.get()), spec->minimumSize, true,
                                                     "midi_editor_window", FloatingPluginWindow::Layer::owned, services);
        const Safe safe (window.get());
        window->onCloseRequested = [this, toolId, safe] { toolCloseRequested (toolId, safe); };

        // The plain pointer is taken before the move, which leaves the local one empty. The window
        // is in the map before it starts, so calls made during the start can find it by its id.
        auto* started = window.get();
        toolWindows[toolId] = std::move (window);
        started->start();
    }
    catch (...)
    {
        pendingDeletion->dispose (std::move (window));
    }
}

void MidiEditorWindowHostImpl::closeToolWindow (const juce::String& toolId)
{
    const auto found = toolWindows.find (toolId);

    if (found == toolWindows.end())
        return;

    // Moved out and erased before the disposal, so the map never keeps an entry with a null
    // window.
    auto window = std::move (found->second);
    toolWindows.erase (found);
    pendingDeletion->dispose (std::move (window));
}

void MidiEditorWindowHostImpl::pushToToolWindow (const juce::String& toolId, const juce::String& event, const juce::var& data)
{
    if (auto* window = getToolWindow (toolId))
        window->pushEvent (event, data);
}

void MidiEditorWindowHostImpl::focusToolWindow (const juce::String& toolId)
{
    if (auto* window = getToolWindow (toolId))
        window->reveal (true);
}

void MidiEditorWindowHostImpl::beginToolDrag (const juce::String& toolId)
{
    if (auto* window = getToolWindow (toolId); window != nullptr && ! window->isClosing())
        services.chrome->beginWindowDrag (*window);
}

void MidiEditorWindowHostImpl::beginToolResize (const juce::String& toolId, const juce::String& edge)
{
    if (auto* window = getToolWindow (toolId); window != nullptr && ! window->isClosing() && window->isResizable())
        services.chrome->beginWindowResize (*window, edge);
}

void MidiEditorWindowHostImpl::setOverlayRects (std::vector<platform::InAppOverlay> overlays)
{
    // Kept for an editor window opened later, which gets them before it starts.
    overlayRects = std::move (overlays);

    if (editorWindow != nullptr)
        editorWindow->setInAppOverlays (overlayRects);
}

void MidiEditorWindowHostImpl::setInAppModalActive (bool modal)
{
    // A repeated signal with the same value must not touch the record, or the order found at the
    // first one would be lost.
    if (editorWindow == nullptr || modal == editorWindow->aboveOwner.modalActive)
        return;

    auto& window = *editorWindow;
    auto& record = window.aboveOwner;
    // Only an unowned window can end up on either side of the main window, so only for it is the
    // order recorded and restored.
    const bool layerOne = window.layer == FloatingPluginWindow::Layer::unowned;

    if (modal)
    {
        // The main window comes forward for the modal: remember whether the editor lay above it.
        const bool above = layerOne && window.getParentComponent() == nullptr && window.isVisible() && owner != nullptr
                        && window.getChrome().isAbove (window, *owner);

        // An order already on record is older and is kept: by now the window may have been moved
        // behind, which would record false.
        if (! record.recorded)
            record.wasAbove = above;

        record.recorded = true;
        record.modalActive = true;
        return;
    }

    record.modalActive = false;

    // While the window is still held behind the main window for another reason, the record stays
    // as it is for whoever ends that.
    if (! layerOne || window.heldBehindMain)
        return;

    // Read and then cleared, so the next modal records the order afresh.
    const bool wasAbove = record.recorded && record.wasAbove;
    record.recorded = false;
    record.wasAbove = false;

    // Put back only if it is still a visible window of its own and the main window still exists;
    // it may have been hidden or embedded during the modal.
    if (wasAbove && window.isVisible() && window.getParentComponent() == nullptr && owner != nullptr)
        window.getChrome().placeDirectlyAbove (window, *owner);
}

void MidiEditorWindowHostImpl::editorCloseRequested (Safe window)
{
    // Also turns away a second request from the same window: after the first one the host no
    // longer holds it.
    if (window == nullptr || window.getComponent() != editorWindow.get())
        return;

    pendingDeletion->dispose (std::move (editorWindow));

    // Called last, when the host holds no editor window any more, so the listener may open a new
    // one at once without it being disposed of here.
    if (onEditorClosed != nullptr)
        onEditorClosed();
}

void MidiEditorWindowHostImpl::toolCloseRequested (const juce::String& toolId, Safe window)
{
    const auto found = toolWindows.find (toolId);

    // The tool may have been closed and opened again since the request was made; the id would then
    // match, but the window would not.
    if (window == nullptr || found == toolWindows.end() || found->second.get() != window.getComponent())
        return;

    auto closing = std::move (found->second);
    toolWindows.erase (found);
    pendingDeletion->dispose (std::move (closing));

    if (onToolWindowClosed != nullptr)
        onToolWindowClosed (toolId);
}

void MidiEditorWindowHostImpl::editorBoundsChanged (Safe window, juce::Rectangle<int> bounds)
{
    if (window == nullptr || window.getComponent() != editorWindow.get())
        return;

    // Brought up to date for the new bounds even when nobody listens for them.
    editorWindow->updateOverlayOcclusion();

    if (onEditorBoundsChanged != nullptr)
        onEditorBoundsChanged (bounds);
}

} // namespace ostrevane::midieditorwindow
