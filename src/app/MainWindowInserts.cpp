/*
 * Gives the insert manager a way to open plugin editor windows and, when the web view factory is a
 * headless page, reports each window's state and bounds to that page. The insert manager keeps the
 * installed makeWindow and calls it when an editor is wanted; the floating window it returns gets
 * its page from makeSecondaryPageView. The chrome, the workstation and the insert manager must
 * exist before this runs.
 */
#include "app/MainWindow.h"
#include "base/ValueReading.h"

#include "te/hosting/ExternalPlugin.h"

#include "base/JsonWriter.h"
#include "inserts/InsertManager.h"
#include "inserts/PluginEditorWindow.h"
#include "midieditorwindow/PluginEditorFloatingWindow.h"
#include "platform/webview/HeadlessPage.h"
#include "inserts/PluginCatalog.h"
#include "te/Engine.h"
#include "te/plugins/PluginManager.h"
#include "pluginscan/PluginScanner.h"
#include "inserts/SendManager.h"
#include "processors/OstrevanePlugin.h"

namespace ostrevane
{

void MainWindow::makeEditorWindowHost()
{
    using WindowPointer = juce::Component::SafePointer<juce::Component>;

    // Driven by the headless page (without a display, or with native windows), the
    // windows' pages are its secondary pages and it sees each window come and go.
    if (auto* page = dynamic_cast<platform::HeadlessPage*> (webViewFactory); page != nullptr)
        FloatingPluginWindow::setStateReporter ([weakPage = juce::WeakReference<platform::HeadlessPage> (page)]
                                                (const juce::String& origin, const juce::String& state, juce::Rectangle<int> bounds)
        {
            // The reporter is set on the window class, not on one window, so it may be called
            // after the page has gone.
            if (weakPage == nullptr)
                return;

            // The var takes shared ownership, so nothing deletes this by hand. A window at 100, 50
            // sized 640 by 480 gives bounds [100, 50, 640, 480].
            auto* line = new juce::DynamicObject();
            line->setProperty ("floatingWindow", origin);
            line->setProperty ("state", state);
            line->setProperty ("bounds", juce::Array<juce::var> { bounds.getX(), bounds.getY(), bounds.getWidth(), bounds.getHeight() });
            weakPage->writeProtocolLine (juce::var (line));
        });

    InsertManager::EditorWindowHost host;
    auto services = SecondaryWindowServices::forThisProcess (*chrome, ! headless);
    services.statePushes = &workstation->getStatePushes().getSecondaryWindows();

    // Copies services, so statePushes has to be set before this point.
    host.makeWindow = [this, services]
                      (const juce::String& insertId, const juce::String& title, bool isExternal)
                      -> std::unique_ptr<InsertManager::PluginEditorWindow>
    {
        // Once teardown has begun the caller gets null instead of a window.
        if (isTearingDown())
            return nullptr;

        return std::make_unique<midieditorwindow::PluginEditorFloatingWindow> (
            insertId, title, isExternal,
            [this, insertId] (WindowPointer window) { return makeSecondaryPageView (insertId, window); },
            pluginWindowPageAddress (isExternal ? "external-plugin-chrome" : "builtin-plugin", insertId),
            WindowPointer (this), services);
    };
    getInsertManager().setEditorWindowHost (std::move (host));
}

} // namespace ostrevane
