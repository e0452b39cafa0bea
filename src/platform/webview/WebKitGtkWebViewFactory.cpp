/*
 * Makes the web context that all of a factory's views share, on the first create(), and hands it
 * to each view together with the GLib pump. prepare() runs its checks in a fixed order: GTK, the
 * WebKit library, the sandbox, the pump. No WebKit function is called until they have passed. The
 * outcome is remembered, so a later create() either reuses the context or returns nullptr at once.
 */
#include "platform/webview/WebKitGtkWebViewFactory.h"

#include "base/KnownFolders.h"
#include "platform/webview/GlibMainContextPump.h"
#include "platform/webview/WebKitGtkWebView.h"
#include "platform/GtkLibrary.h"
#include "platform/webview/WebKitLibrary.h"

#include <cstdlib>
#include <iostream>

#include "platform/webview/WebKitGtkIncludes.h"

namespace ostrevane::platform
{

namespace
{
    void schemeRequestReceived (WebKitURISchemeRequest* request, gpointer)
    {
        WebKitGtkWebView::answerSchemeRequest (request);
    }
}

WebKitGtkWebViewFactory::WebKitGtkWebViewFactory() : pump (GlibMainContextPump::shared())
{
}

WebKitGtkWebViewFactory::~WebKitGtkWebViewFactory()
{
    // Views keep their own reference to the context and to the pump.
    if (context != nullptr)
        g_object_unref (context);
}

// Starts the trivial program "true" under bwrap, with the whole file system bound read-only. Exit
// code 0 means that the sandbox could be set up and a program run inside it. The call blocks its
// thread until bwrap ends, for ten seconds at most; a timeout counts as no.
bool WebKitGtkWebViewFactory::sandboxCanRun()
{
    juce::ChildProcess bwrap;

    if (! bwrap.start (juce::StringArray { "bwrap", "--ro-bind", "/", "/", "true" }, 0))
        return false;

    if (! bwrap.waitForProcessToFinish (10000))
    {
        bwrap.kill();
        return false;
    }

    return bwrap.getExitCode() == 0;
}

bool WebKitGtkWebViewFactory::prepare()
{
    if (context != nullptr)
        return true;

    if (failed)
        return false;

    // Set ahead of the checks, so each early return below leaves the failure recorded. The console
    // message and the bwrap run therefore happen once per factory, not once per window.
    failed = true;

    // Only a windowed start gets here, GTK opened already: WebKit is opened with its
    // first page.
    if (! gtk::isLoaded())
    {
        std::cerr << "[Ostrevane][webview] GTK is not loaded; the page is not shown" << std::endl;
        return false;
    }

    if (std::string reason; ! webkit::load (reason))
    {
        std::cerr << "[Ostrevane][webview] WebKitGTK cannot be loaded (" << reason << "); the page is not shown" << std::endl;
        return false;
    }

    // WebKit ends the whole process when its sandbox cannot start: refuse the page
    // instead. Only a test runner turns the sandbox off, with WebKit's own variable.
    if (std::getenv ("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS") == nullptr && ! sandboxCanRun())
    {
        std::cerr << "[Ostrevane][webview] bubblewrap cannot start a sandbox on this machine"
                     " (is bwrap installed, and are user namespaces allowed?); the page is not shown" << std::endl;
        return false;
    }

    if (! pump->start())
        return false;

    const auto folders = KnownFolders::fromProcessEnvironment();
    const auto dataFolder = folders.localAppDataFolder().getChildFile ("WebKit");
    const auto cacheFolder = folders.cacheFolder().getChildFile ("WebKit");
    dataFolder.createDirectory();
    cacheFolder.createDirectory();

    auto* dataManager = webkit_website_data_manager_new ("base-data-directory", dataFolder.getFullPathName().toRawUTF8(),
                                                         "base-cache-directory", cacheFolder.getFullPathName().toRawUTF8(),
                                                         nullptr);
    context = webkit_web_context_new_with_website_data_manager (dataManager);
    // The context holds its own reference to the data manager, so the one from the constructor
    // call is dropped here.
    g_object_unref (dataManager);

    // Before the first web process starts.
    webkit_web_context_set_sandbox_enabled (context, TRUE);

    // No user data is needed: the handler finds the view through the request itself, which lets
    // one registration serve all views of the context.
    webkit_web_context_register_uri_scheme (context, "ostrevane", schemeRequestReceived, nullptr, nullptr);
    auto* security = webkit_web_context_get_security_manager (context);
    // Secure keeps the scheme's resources from counting as mixed content; CORS enabled lets pages
    // make cross-origin style requests to it.
    webkit_security_manager_register_uri_scheme_as_secure (security, "ostrevane");
    webkit_security_manager_register_uri_scheme_as_cors_enabled (security, "ostrevane");

    failed = false;
    return true;
}

std::unique_ptr<WebView> WebKitGtkWebViewFactory::create (const juce::String& originTag)
{
    JUCE_ASSERT_MESSAGE_THREAD

    if (! prepare())
        return nullptr;

    return std::make_unique<WebKitGtkWebView> (originTag, context, pump);
}

} // namespace ostrevane::platform
