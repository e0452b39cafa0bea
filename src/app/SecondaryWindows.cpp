/*
 * Builds the hosts of the MIDI editor, Automation and plug-in editor windows and joins them to the
 * Workstation. The MIDI and Automation windows each have a host, which gets page and address
 * sources, and a bridge built on it; the host's callbacks lead to the bridge, which emits events
 * through the workstation. Plug-in editors work the other way round: the InsertManager receives a
 * factory and calls it when it wants a window. All these pages are made by makePageView. The
 * constructor creates both bridges, which the getters in the header dereference without a test.
 */
#include "app/SecondaryWindows.h"

#include "app/Workstation.h"
#include "inserts/InsertManager.h"
#include "inserts/PluginEditorWindow.h"
#include "midieditorwindow/FloatingPluginWindow.h"
#include "midieditorwindow/PluginEditorFloatingWindow.h"
#include "platform/webview/HeadlessPage.h"

namespace ostrevane::app
{

using inserts::InsertManager;

namespace
{
    /** The MIDI windows mirror the main page's tracks and transport. */
    SecondaryWindowServices withStatePushes (SecondaryWindowServices services, bridge::SecondaryWindowPushes& pushes)
    {
        // The services arrive by value, so the pushes are set on this copy only. The caller passes
        // its own unchanged services to the Automation window afterwards.
        services.statePushes = &pushes;
        return services;
    }
} // namespace

SecondaryWindows::SecondaryWindows (Setup windowSetup)
    : setup (std::move (windowSetup))
{
    // Without a display the windows keep their state and pages but never go on the desktop.
    const auto services = SecondaryWindowServices::forThisProcess (setup.chrome, setup.nativeWindows);
    createMidiAndAutomationHosts (services);
    installEditorWindowHost (services);
}

SecondaryWindows::~SecondaryWindows()
{
    // The editor windows make their pages through functions that capture this object, so they
    // close while it is still whole. The state reporter is shared by the whole class and would
    // outlive this object, so it is removed, but only after the windows have closed.
    setup.workstation.getInsertManager().closeAllEditorWindows();
    FloatingPluginWindow::setStateReporter (nullptr);
}

void SecondaryWindows::createMidiAndAutomationHosts (const SecondaryWindowServices& windowServices)
{
    auto& workstation = setup.workstation;

    // The page sources can capture this directly because the host is a member and does not outlive
    // it. The editor's page has a fixed origin tag, while each tool window brings its own.
    midiEditorHost = std::make_unique<midieditorwindow::MidiEditorWindowHostImpl> (
        [this] (WindowPointer window) { return makePageView ("#midi-editor-window", window); },
        setup.midiEditorAddress,
        setup.mainWindow,
        [this] (const juce::String& originTag, WindowPointer window) { return makePageView (originTag, window); },
        setup.midiToolAddress,
        withStatePushes (windowServices, workstation.getStatePushes().getSecondaryWindows()));

    // Declared after the host in the class, the bridge is destroyed before the host it was built
    // on. Keep that order when adding members.
    midiEditorBridge = std::make_unique<MidiEditorWindowBridge> (*midiEditorHost,
        [&workstation] (const juce::String& event, const juce::var& data) { workstation.emitEvent (event, data); },
        [&workstation] (const juce::var& result) { return workstation.snapshotBridgeResult (result); });

    // The weak reference protects the end of life: its master is the last member declared and so
    // the first destroyed. A close reported while the hosts are being destroyed finds it null and
    // does nothing, where a plain this would reach a bridge already gone.
    midiEditorHost->onEditorClosed = [weak = juce::WeakReference<SecondaryWindows> (this)]
    {
        if (weak != nullptr && weak->midiEditorBridge != nullptr)
            weak->midiEditorBridge->onEditorWindowClosed();
    };
    midiEditorHost->onEditorBoundsChanged = [weak = juce::WeakReference<SecondaryWindows> (this)] (juce::Rectangle<int> bounds)
    {
        if (weak != nullptr && weak->midiEditorBridge != nullptr)
            weak->midiEditorBridge->emitBoundsChanged (bounds);
    };
    midiEditorHost->onToolWindowClosed = [weak = juce::WeakReference<SecondaryWindows> (this)] (const juce::String& tool)
    {
        if (weak != nullptr && weak->midiEditorBridge != nullptr)
            weak->midiEditorBridge->onToolWindowClosed (tool);
    };

    // Takes the plain services, without the track and transport pushes that the MIDI editor's host
    // was given.
    automationHost = std::make_unique<automationwindow::AutomationWindowHostImpl> (
        [this] (WindowPointer window) { return makePageView ("#automation-window", window); },
        setup.automationAddress,
        setup.mainWindow,
        windowServices);

    automationBridge = std::make_unique<AutomationWindowBridge> (*automationHost,
        [&workstation] (const juce::String& event, const juce::var& data) { workstation.emitEvent (event, data); });

    automationHost->onClosed = [weak = juce::WeakReference<SecondaryWindows> (this)]
    {
        if (weak != nullptr && weak->automationBridge != nullptr)
            weak->automationBridge->onWindowClosed();
    };
    automationHost->onFrontmostChanged = [weak = juce::WeakReference<SecondaryWindows> (this)] (bool frontmost)
    {
        if (weak != nullptr && weak->automationBridge != nullptr)
            weak->automationBridge->onFrontmostChanged (frontmost);
    };
}

void SecondaryWindows::installEditorWindowHost (const SecondaryWindowServices& windowServices)
{
    auto& workstation = setup.workstation;

    // Driven by the headless page (without a display, or with native windows), the
    // windows' pages are its secondary pages and it sees each window come and go.
    if (auto* page = dynamic_cast<platform::HeadlessPage*> (setup.webViews); page != nullptr)
        FloatingPluginWindow::setStateReporter ([weakPage = juce::WeakReference<platform::HeadlessPage> (page)]
                                                (const juce::String& origin, const juce::String& state, juce::Rectangle<int> bounds)
        {
            if (weakPage == nullptr)
                return;

            // The var made in the last statement takes ownership of this object, so it needs no
            // delete. The bounds go out as four numbers in the order x, y, width, height.
            auto* line = new juce::DynamicObject();
            line->setProperty ("floatingWindow", origin);
            line->setProperty ("state", state);
            line->setProperty ("bounds", juce::Array<juce::var> { bounds.getX(), bounds.getY(), bounds.getWidth(), bounds.getHeight() });
            weakPage->writeProtocolLine (juce::var (line));
        });

    InsertManager::EditorWindowHost host;
    auto services = windowServices;
    // The copy captured by the factory keeps this pointer for later windows, so the workstation's
    // pushes must live as long as the factory can be called.
    services.statePushes = &workstation.getStatePushes().getSecondaryWindows();

    host.makeWindow = [this, services]
                      (const juce::String& insertId, const juce::String& title, bool isExternal)
                      -> std::unique_ptr<InsertManager::PluginEditorWindow>
    {
        // The factory runs long after this method, each time an editor is wanted, so it must ask
        // at that moment. A null window tells the InsertManager that none was made.
        if (setup.workstation.isTearingDown())
            return nullptr;

        return std::make_unique<midieditorwindow::PluginEditorFloatingWindow> (
            insertId, title, isExternal,
            [this, insertId] (WindowPointer window) { return makePageView (insertId, window); },
            setup.pluginWindowAddress (isExternal ? "external-plugin-chrome" : "builtin-plugin", insertId),
            setup.mainWindow, services);
    };
    workstation.getInsertManager().setEditorWindowHost (std::move (host));
}

std::unique_ptr<platform::WebView> SecondaryWindows::makePageView (const juce::String& originTag, WindowPointer window)
{
    // A null view is passed on as it is. The colour is asked for at each creation, so a view gets
    // the one in force when it is made.
    auto view = setup.workstation.makePageView (originTag, window);
    if (view != nullptr && setup.pageBackground != nullptr)
        view->setBackgroundColour (setup.pageBackground());
    return view;
}

//==============================================================================
bool SecondaryWindows::isMidiEditorOpen() const
{
    // The bridge can exist with no window showing, so its open flag decides and not the pointer
    // alone.
    return midiEditorBridge != nullptr && midiEditorBridge->open;
}

void SecondaryWindows::pushToMidiEditorWindows (const juce::String& event, const juce::var& data)
{
    if (midiEditorBridge != nullptr)
        midiEditorBridge->pushToWindows (event, data);
}

juce::StringArray SecondaryWindows::midiEditorWindowTrackIds() const
{
    if (midiEditorBridge == nullptr)
        return {};
    return midiEditorBridge->getWindowTrackIds();
}

void SecondaryWindows::closeMidiEditorWindow()
{
    if (midiEditorBridge != nullptr)
        midiEditorBridge->closeWindow();
}

void SecondaryWindows::closeAutomationWindow()
{
    if (automationBridge != nullptr)
        automationBridge->closeWindow();
}

void SecondaryWindows::setOverlays (const std::vector<platform::InAppOverlay>& overlays, bool modal)
{
    // Both hosts get the panel rectangles, but only the MIDI editor's host is told of the modal,
    // after its rectangles are up to date.
    if (midiEditorHost != nullptr)
        midiEditorHost->setOverlayRects (overlays);
    if (automationHost != nullptr)
        automationHost->setOverlayRects (overlays);
    if (midiEditorHost != nullptr)
        midiEditorHost->setInAppModalActive (modal);
}

} // namespace ostrevane::app
