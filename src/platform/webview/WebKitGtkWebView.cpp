/*
 * Hosts a WebKitGTK view inside a JUCE component and carries traffic both ways between its page
 * and the program. The view sits in a GTK plug that a JUCE XEmbed component takes in by window id,
 * and the Pimpl's address is the user data of the signal callbacks. A page call passes from the
 * injected scripts to scriptMessageReceived and handleMessage, then to nativeFunction, whose
 * completion answers through a shared PendingReply. Pages and their resources come from
 * resourceProvider through answerSchemeRequest, which finds the right Pimpl in the static views()
 * map. Events go into the page as evaluated script. GTK objects, the map and the load and drop
 * flags have no locks and belong to the message thread.
 */
#include "platform/webview/WebKitGtkWebView.h"
#include "base/ValueReading.h"

#include "base/JsonReader.h"
#include "base/JsonWriter.h"
#include "base/PathPolicy.h"
#include "platform/webview/BridgeRelay.js.h"
#include "platform/webview/BridgeShim.js.h"
#include "platform/webview/GlibMainContextPump.h"

#include <juce_gui_extra/juce_gui_extra.h>

#include "platform/webview/WebKitGtkIncludes.h"

#include <iostream>
#include <map>

namespace ostrevane::platform
{

namespace
{
    constexpr const char* root = "ostrevane://app/";
    // The relay script and the message handler must share this script world. Scripts in the page's
    // own world do not see the handler there.
    constexpr const char* bridgeWorld = "ostrevane-bridge";
    // Does two jobs: WebKit's message handler name, and the "name" a message must carry in
    // handleMessage. The signal detail in the constructor repeats it as a literal, so both change
    // together.
    constexpr const char* handlerName = "ostrevaneBridge";

    // Dropped files stay attached to the next page drop for this long.
    constexpr juce::uint32 pendingDropLifetimeMs = 2000;

    void logError (const juce::String& text)
    {
        std::cerr << "[Ostrevane][webview] " << text << std::endl;
    }

    /** One answer the page waits for: the engine's reply object, answered at most once,
        released when the last copy of the completion goes. */
    class PendingReply
    {
    public:
        // Takes its own references, since the signal callback that supplies both objects returns
        // before a late answer is made.
        PendingReply (WebKitScriptMessageReply* r, JSCContext* c, std::weak_ptr<GlibMainContextPump> p)
            : reply (webkit_script_message_reply_ref (r)), context (JSC_CONTEXT (g_object_ref (c))), pump (std::move (p))
        {
        }

        // The last copy of a completion may be dropped on any thread, but the release belongs on
        // the message thread. The raw pointers are copied into the posted lambda because this
        // object is gone when it runs. Without a message manager there is nowhere to post, so they
        // are released in place.
        ~PendingReply()
        {
            auto* messageManager = juce::MessageManager::getInstanceWithoutCreating();

            if (messageManager == nullptr || messageManager->isThisTheMessageThread())
                release (reply, context);
            else
                juce::MessageManager::callAsync ([r = reply, c = context] { release (r, c); });
        }

        // Makes WebKit calls directly, without the thread hop the destructor has, so completions
        // must be called on the message thread.
        void answer (const juce::var& value)
        {
            // A second answer is dropped without notice: the first one wins.
            if (std::exchange (answered, true))
                return;

            // The page receives the value as JSON text in a JavaScript string, not as an object,
            // so its side has to parse it.
            const auto text = json::toStdString (value, json::Layout::compact);
            auto* result = jsc_value_new_string (context, text.c_str());
            webkit_script_message_reply_return_value (reply, result);
            g_object_unref (result);

            // A completion can outlive the view and the pump, hence the weak pointer.
            if (auto p = pump.lock())
                p->wakeUp();
        }

    private:
        static void release (WebKitScriptMessageReply* r, JSCContext* c)
        {
            webkit_script_message_reply_unref (r);
            g_object_unref (c);
        }

        WebKitScriptMessageReply* const reply;
        JSCContext* const context;
        std::weak_ptr<GlibMainContextPump> pump;
        bool answered = false;

        JUCE_DECLARE_NON_COPYABLE (PendingReply)
    };

    bool isAllowedNavigation (const juce::String& uri)
    {
        // webkit2gtk-4.1 does not say which frame navigates, so the lock holds for every
        // frame; empty frames stay possible.
        return uri.startsWith (root) || uri == "about:blank" || uri == "about:srcdoc";
    }
}

//==============================================================================
class WebKitGtkWebView::Pimpl final : private juce::FocusChangeListener
{
public:
    // Scripts and message handler are set up on the content manager first, then the view is built
    // around it, so they are in place before a first page can load.
    Pimpl (const juce::String& tag, WebKitWebContext* ctx, std::shared_ptr<GlibMainContextPump> p)
        : originTag (tag), context (WEBKIT_WEB_CONTEXT (g_object_ref (ctx))), pump (std::move (p))
    {
        contentManager = webkit_user_content_manager_new();

        // The shim goes into the page's own world, ahead of the page's scripts. Subframes get
        // neither script.
        auto* shim = webkit_user_script_new (BridgeShimSource, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        auto* relay = webkit_user_script_new_for_world (BridgeRelaySource, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, bridgeWorld, nullptr, nullptr);
        webkit_user_content_manager_add_script (contentManager, shim);
        webkit_user_content_manager_add_script (contentManager, relay);
        // The content manager keeps its own references to the scripts; these drop ours.
        webkit_user_script_unref (shim);
        webkit_user_script_unref (relay);

        webkit_user_content_manager_register_script_message_handler_with_reply (contentManager, handlerName, bridgeWorld);
        // The text after "::" filters the signal by handler name and has to equal handlerName.
        g_signal_connect (contentManager, "script-message-with-reply-received::ostrevaneBridge",
                          G_CALLBACK (scriptMessageReceived), this);

        // Context and content manager can be given only at construction; WebKit offers no way to
        // change them on an existing view.
        view = WEBKIT_WEB_VIEW (g_object_new (WEBKIT_TYPE_WEB_VIEW,
                                              "web-context", context,
                                              "user-content-manager", contentManager,
                                              nullptr));
        // A new widget has a floating reference. Sinking it makes it ours, so the view stays valid
        // after the plug that contains it is destroyed.
        g_object_ref_sink (view);

        g_signal_connect (view, "load-changed", G_CALLBACK (loadChanged), this);
        g_signal_connect (view, "load-failed", G_CALLBACK (loadFailed), this);
        g_signal_connect (view, "web-process-terminated", G_CALLBACK (webProcessTerminated), this);
        g_signal_connect (view, "notify::is-web-process-responsive", G_CALLBACK (responsivenessChanged), this);
        g_signal_connect (view, "decide-policy", G_CALLBACK (decidePolicy), this);
        g_signal_connect (view, "create", G_CALLBACK (createWindow), this);

        // Ahead of WebKit's own handlers (those are class handlers, run last).
        g_signal_connect (view, "drag-data-received", G_CALLBACK (dragDataReceived), this);
        g_signal_connect (view, "drag-leave", G_CALLBACK (dragLeft), this);
        g_signal_connect (view, "drag-drop", G_CALLBACK (dragDropped), this);

        // Socket id 0 creates a plug that is not yet embedded; the XEmbed component takes it in
        // below by its window id.
        plug = gtk_plug_new (0);
        g_object_ref_sink (plug);
        gtk_container_add (GTK_CONTAINER (plug), GTK_WIDGET (view));

        // Set before the plug is shown, so its window is never cleared in another colour.
        setBackgroundColour (juce::Colour (0xff1a1a1a));
        gtk_widget_show_all (plug);

        // The component accepts keyboard focus (true), and the plug may not resize it (false):
        // size is decided on the JUCE side.
        embed = std::make_unique<juce::XEmbedComponent> ((unsigned long) gtk_plug_get_id (GTK_PLUG (plug)), true, false);
        movementWatcher = std::make_unique<MovementWatcher> (*embed);

        juce::Desktop::getInstance().addFocusChangeListener (this);
        // Makes this object findable for resource requests, which name only the view they come
        // from.
        views()[view] = this;
        pump->wakeUp();
    }

    ~Pimpl() override
    {
        // Off the map first, so a resource request that arrives during the teardown is answered as
        // not found instead of reaching a half-destroyed object.
        views().erase (view);
        juce::Desktop::getInstance().removeFocusChangeListener (this);

        // Must come before the plug is destroyed: destroying widgets can emit signals, and their
        // callbacks would use this object.
        g_signal_handlers_disconnect_by_data (view, this);
        g_signal_handlers_disconnect_by_data (contentManager, this);
        webkit_user_content_manager_unregister_script_message_handler_in_world (contentManager, handlerName, bridgeWorld);

        // The plug (and the page in it) goes before the component that hosts it.
        gtk_widget_destroy (plug);
        g_object_unref (plug);

        if (plugBackground != nullptr)
            g_object_unref (plugBackground);
        // Held until here so that the disconnecting and destroying above work on live objects.
        g_object_unref (view);
        g_object_unref (contentManager);
        g_object_unref (context);

        // The watcher keeps a reference to the component, so it goes first.
        movementWatcher = nullptr;
        embed = nullptr;
        pump->wakeUp();
    }

    // Leads from a WebKit view back to its Pimpl, for callbacks that carry no self pointer.
    // Entries do not own anything: the constructor adds one and the destructor removes it.
    static std::map<WebKitWebView*, Pimpl*>& views()
    {
        static std::map<WebKitWebView*, Pimpl*> all;
        return all;
    }

    //==============================================================================
    void setBackgroundColour (juce::Colour colour)
    {
        // The view keeps the colour's alpha, while the plug below gets the opaque form: 0x801a1a1a
        // is half transparent for the view and #1A1A1A for the plug.
        const GdkRGBA rgba { colour.getFloatRed(), colour.getFloatGreen(), colour.getFloatBlue(), colour.getFloatAlpha() };
        webkit_web_view_set_background_color (view, &rgba);

        // Until the web process has painted its first frame, what shows is the plug's own
        // window, which the GTK theme clears in its light grey: it takes the page's colour.
        if (plug == nullptr)
            return;

        // The provider is attached once; later calls only load new CSS into it, so style providers
        // do not pile up.
        if (plugBackground == nullptr)
        {
            plugBackground = gtk_css_provider_new();
            gtk_style_context_add_provider (gtk_widget_get_style_context (plug), GTK_STYLE_PROVIDER (plugBackground),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        }

        // Without alpha the display string is six hex digits, as CSS expects after the #:
        // 0xff1a1a1a gives "* { background-color: #1A1A1A; }".
        const auto css = "* { background-color: #" + colour.withAlpha ((juce::uint8) 255).toDisplayString (false) + "; }";
        gtk_css_provider_load_from_data (plugBackground, css.toRawUTF8(), -1, nullptr);
    }

    void loadPage (const juce::String& path)
    {
        // Forgets an error page still expected from an earlier failure; otherwise loadChanged
        // would take this load for it and not report its end.
        errorPageFollows = false;
        webkit_web_view_load_uri (view, (juce::String (root) + path).toRawUTF8());
        pump->wakeUp();
    }

    // Delivers once or not at all: nothing is queued for a page that is not ready, and the caller
    // is not told.
    void pushEvent (const juce::String& envelopeText)
    {
        const auto bytes = envelopeText.getNumBytesAsUTF8();

        // Counts UTF-8 bytes of the envelope alone, without the script around it. An envelope of
        // exactly maxPushBytes still goes through.
        if (bytes > WebKitGtkWebView::maxPushBytes)
        {
            logError ("dropped a push of " + juce::String ((juce::int64) bytes) + " bytes (over "
                      + juce::String ((juce::int64) WebKitGtkWebView::maxPushBytes) + ")");
            return;
        }

        // The envelope is pasted in as source code without escaping, so it must itself be a valid
        // JavaScript expression, such as JSON text. A page that has not defined the receiver skips
        // the call.
        const auto script = "if(window.__ostrevane_push__) window.__ostrevane_push__(" + envelopeText + ");";
        // The null world is the page's own, where the receiver lives. With no callback, script
        // errors do not come back here.
        webkit_web_view_evaluate_javascript (view, script.toRawUTF8(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
        pump->wakeUp();
    }

    // Focus has two levels: JUCE's focus goes to the hosting component, then GTK's to the view
    // within the plug.
    void grabFocus()
    {
        embed->grabKeyboardFocus();
        gtk_widget_grab_focus (GTK_WIDGET (view));
        pump->wakeUp();
    }

    //==============================================================================
    static void answerSchemeRequest (WebKitURISchemeRequest* request)
    {
        const auto uri = juce::String::fromUTF8 (webkit_uri_scheme_request_get_uri (request));
        // Stays empty for an unknown view, a missing provider, an address outside the root, or a
        // provider that has nothing; all four end in the same "Not found" error.
        std::optional<WebView::Resource> resource;

        if (auto found = views().find (webkit_uri_scheme_request_get_web_view (request)); found != views().end())
            if (auto& provider = found->second->resourceProvider; provider != nullptr && uri.startsWith (root))
                resource = provider (uri.substring ((int) std::strlen (root)));

        if (! resource.has_value())
        {
            auto* error = g_error_new (G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not found: %s", uri.toRawUTF8());
            webkit_uri_scheme_request_finish_error (request, error);
            g_error_free (error);
            return;
        }

        // Copies the data, because WebKit may read the stream after this function has returned and
        // the resource is gone.
        auto* bytes = g_bytes_new (resource->data.getData(), resource->data.getSize());
        auto* stream = g_memory_input_stream_new_from_bytes (bytes);
        auto* response = webkit_uri_scheme_response_new (stream, (gint64) resource->data.getSize());
        webkit_uri_scheme_response_set_status (response, (guint) resource->status, nullptr);

        auto* headers = soup_message_headers_new (SOUP_MESSAGE_HEADERS_RESPONSE);
        // Keeps responses out of the cache, so a reload asks the provider again.
        soup_message_headers_append (headers, "Cache-Control", "no-store");

        if (resource->mimeType.isNotEmpty())
        {
            webkit_uri_scheme_response_set_content_type (response, resource->mimeType.toRawUTF8());
            soup_message_headers_append (headers, "Content-Type", resource->mimeType.toRawUTF8());
        }

        webkit_uri_scheme_response_set_http_headers (response, headers);   // takes the headers
        webkit_uri_scheme_request_finish_with_response (request, response);

        g_object_unref (response);
        g_object_unref (stream);
        g_bytes_unref (bytes);
    }

    //==============================================================================
    const juce::String originTag;
    WebKitWebContext* const context;
    std::shared_ptr<GlibMainContextPump> pump;
    WebKitUserContentManager* contentManager = nullptr;
    WebKitWebView* view = nullptr;
    GtkWidget* plug = nullptr;
    // Null until the first setBackgroundColour, then owned and released by the destructor.
    GtkCssProvider* plugBackground = nullptr;

    std::unique_ptr<juce::XEmbedComponent> embed;
    std::unique_ptr<juce::ComponentMovementWatcher> movementWatcher;

    // This and the next two members are replaced by the outer class's setters. They may be null,
    // so each use checks first.
    NativeFunction nativeFunction;
    ResourceProvider resourceProvider;
    Events events;

private:
    // Set by loadFailed and cleared when the next load starts; it keeps a failed load from being
    // reported as finished.
    bool currentLoadFailed = false;
    bool currentLoadIsErrorPage = false;
    // Set when the engine will show its error page, and handed to currentLoadIsErrorPage by the
    // next load that starts.
    bool errorPageFollows = false;
    // Limits the report to one for each unresponsive spell.
    bool unresponsiveReported = false;
    // The activation state last seen, compared in globalFocusChanged.
    bool windowActive = false;

    // Paths from GTK, waiting for the page's drop message to claim them within
    // pendingDropLifetimeMs.
    juce::StringArray pendingDrop;
    juce::uint32 pendingDropTime = 0;
    bool dropping = false;

    //==============================================================================
    void handleMessage (const juce::String& text, WebKitScriptMessageReply* reply, JSCContext* jsContext)
    {
        const auto message = json::parse (text).value;
        // Shared, because the completion is a copyable function: all its copies work on one reply
        // and one answered flag.
        auto pending = std::make_shared<PendingReply> (reply, jsContext, pump);

        if (const auto& drag = message.getProperty ("__juceNativeFileDrag", {}); ! drag.isVoid())
        {
            // Answered before the drop is handled, so the page's call is closed even when
            // handleDrop turns the drop down.
            pending->answer ({});
            handleDrop (drag);
            return;
        }

        if (json::textOf (message.getProperty ("name", {})) != handlerName || nativeFunction == nullptr)
            return;   // released unanswered: the page's call stays open, as for a completion never made

        // Missing params, or params that are not an array, make a call without arguments.
        juce::Array<juce::var> args;

        if (const auto* params = message.getProperty ("params", {}).getArray())
            args = *params;

        // A copy, so that replacing the function from inside a call is safe.
        auto function = nativeFunction;
        // The completion keeps the reply alive, so nativeFunction may answer during the call or
        // long after it.
        function (args, [pending] (const juce::var& value) { pending->answer (value); }, originTag);
    }

    static gboolean scriptMessageReceived (WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer self)
    {
        // Returning TRUE tells WebKit the reply is taken care of, here and below. Non-text
        // messages get an error at once and do not reach handleMessage.
        if (! jsc_value_is_string (value))
        {
            webkit_script_message_reply_return_error_message (reply, "the bridge takes text");
            return TRUE;
        }

        auto* text = jsc_value_to_string (value);
        const auto message = juce::String::fromUTF8 (text);
        g_free (text);

        static_cast<Pimpl*> (self)->handleMessage (message, reply, jsc_value_get_context (value));
        return TRUE;
    }

    //==============================================================================
    static void loadChanged (WebKitWebView* v, WebKitLoadEvent event, gpointer self)
    {
        auto& p = *static_cast<Pimpl*> (self);

        // The engine shows its error page as a load of its own, right after the failed one.
        if (event == WEBKIT_LOAD_STARTED)
        {
            p.currentLoadFailed = false;
            // Example: load A fails with errorPageFollows set, so its finish is skipped. The error
            // page starts, takes the flag over, and its finish is skipped too. The next ordinary
            // load starts with both flags false and is reported.
            p.currentLoadIsErrorPage = std::exchange (p.errorPageFollows, false);
        }

        if (event == WEBKIT_LOAD_FINISHED && ! p.currentLoadFailed && ! p.currentLoadIsErrorPage
            && p.events.pageFinishedLoading != nullptr)
            p.events.pageFinishedLoading (juce::String::fromUTF8 (webkit_web_view_get_uri (v)));
    }

    static gboolean loadFailed (WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer self)
    {
        auto& p = *static_cast<Pimpl*> (self);
        // Set before the cancellation check below, so that a cancelled load does not count as
        // finished either.
        p.currentLoadFailed = true;

        // A load replaced by another one, or turned into a download, is no network error.
        if (g_error_matches (error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)
            || g_error_matches (error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE))
            return FALSE;

        if (p.events.pageLoadHadNetworkError == nullptr)
        {
            p.errorPageFollows = true;
            return FALSE;
        }

        const auto text = juce::String::fromUTF8 (error->message) + " (" + juce::String::fromUTF8 (uri) + ")";
        const bool showEnginePage = p.events.pageLoadHadNetworkError (text);
        // The handler's true means "show the engine's page". WebKit's convention is the reverse:
        // FALSE lets it show the page, TRUE suppresses it.
        p.errorPageFollows = showEnginePage;
        return showEnginePage ? FALSE : TRUE;
    }

    static void webProcessTerminated (WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self)
    {
        auto& p = *static_cast<Pimpl*> (self);
        // The hang ended with the process; the next one may be reported again.
        p.unresponsiveReported = false;

        // Ending the process through the API is our own doing, not a failure.
        if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API)
            return;

        if (p.events.webProcessTerminated != nullptr)
            p.events.webProcessTerminated ("render_process_exited");
    }

    // Reports a hang through the same event as an ended process, told apart only by the reason
    // text. The process may still recover, which arms the report again.
    static void responsivenessChanged (WebKitWebView* v, GParamSpec*, gpointer self)
    {
        auto& p = *static_cast<Pimpl*> (self);

        if (webkit_web_view_get_is_web_process_responsive (v))
        {
            p.unresponsiveReported = false;
            return;
        }

        if (! std::exchange (p.unresponsiveReported, true) && p.events.webProcessTerminated != nullptr)
            p.events.webProcessTerminated ("render_process_unresponsive");
    }

    static gboolean decidePolicy (WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer)
    {
        // Requests for a new window are refused whatever their address, even one inside the root.
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        {
            webkit_policy_decision_ignore (decision);
            return TRUE;
        }

        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
        {
            auto* action = webkit_navigation_policy_decision_get_navigation_action (WEBKIT_NAVIGATION_POLICY_DECISION (decision));
            auto* request = webkit_navigation_action_get_request (action);

            if (! isAllowedNavigation (juce::String::fromUTF8 (webkit_uri_request_get_uri (request))))
            {
                webkit_policy_decision_ignore (decision);
                return TRUE;
            }
        }

        // FALSE leaves the decision to WebKit's default. Allowed navigations and response
        // decisions end here.
        return FALSE;
    }

    // A null widget means no new window, so script that asks for one gets none.
    static GtkWidget* createWindow (WebKitWebView*, WebKitNavigationAction*, gpointer)
    {
        return nullptr;
    }

    //==============================================================================
    // Native file drops: GTK hands over the files' addresses before the page's drop
    // event, which then asks for them through the bridge.
    static void dragDataReceived (GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* data, guint, guint, gpointer self)
    {
        auto& p = *static_cast<Pimpl*> (self);
        // Null when the drag carries no file addresses, such as dragged text; files already
        // pending stay as they are.
        auto** uris = gtk_selection_data_get_uris (data);

        if (uris == nullptr)
            return;

        juce::StringArray paths;

        for (auto** uri = uris; *uri != nullptr; ++uri)
        {
            // Gives null for an address that is not a local file; such entries are left out and
            // the rest are kept.
            if (auto* filename = g_filename_from_uri (*uri, nullptr, nullptr))
            {
                // A file name that is not UTF-8 cannot be handed on as text.
                if (auto text = ::ostrevane::paths::textFromBytes (filename))
                    paths.add (*text);
                g_free (filename);
            }
        }

        g_strfreev (uris);

        // An empty result does not overwrite files received earlier.
        if (! paths.isEmpty())
        {
            p.pendingDrop = paths;
            p.pendingDropTime = juce::Time::getMillisecondCounter();
        }
    }

    static void dragLeft (GtkWidget*, GdkDragContext*, guint, gpointer self)
    {
        // GTK also leaves just before a drop: only a leave that no drop follows forgets
        // the files.
        auto& p = *static_cast<Pimpl*> (self);
        p.dropping = false;

        // Runs after the current GTK event. In a drop, drag-leave sets dropping to false and
        // drag-drop sets it to true before this runs, so the files stay. The weak reference covers
        // a view deleted meanwhile.
        juce::MessageManager::callAsync ([weak = juce::WeakReference<Pimpl> (&p)]
        {
            if (weak != nullptr && ! weak->dropping)
                weak->pendingDrop.clear();
        });
    }

    static gboolean dragDropped (GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer self)
    {
        // FALSE lets WebKit's own handler go on, which gives the page its drop event.
        static_cast<Pimpl*> (self)->dropping = true;
        return FALSE;
    }

    // Joins the two halves of a drop: the paths come from GTK, the phase and position from the
    // page's message.
    void handleDrop (const juce::var& drag)
    {
        // Takes the files before any check, so they are used up by this message even when it is
        // rejected and cannot be delivered twice.
        const auto paths = std::exchange (pendingDrop, {});
        dropping = false;

        // The unsigned difference stays right when the counter wraps: stored at 4294967000 and
        // read at 704, the age is 1000 ms, within the limit. Exactly 2000 ms still passes.
        if (json::textOf (drag.getProperty ("phase", {})) != "drop" || paths.isEmpty()
            || juce::Time::getMillisecondCounter() - pendingDropTime > pendingDropLifetimeMs
            || events.nativeFileDrag == nullptr)
            return;

        events.nativeFileDrag ("drop", paths, (int) drag.getProperty ("clientX", 0), (int) drag.getProperty ("clientY", 0));
    }

    //==============================================================================
    // JUCE moves an embedded window only when its own component moves, and never tells
    // it that the top-level window became active or inactive.
    struct MovementWatcher final : public juce::ComponentMovementWatcher
    {
        explicit MovementWatcher (juce::XEmbedComponent& c) : juce::ComponentMovementWatcher (&c), embedded (c) {}

        // Covers moves of parent components too, which change the plug's place on screen without
        // moving the component inside its parent.
        void componentMovedOrResized (bool, bool) override    { embedded.updateEmbeddedBounds(); }
        void componentPeerChanged() override                  { embedded.updateEmbeddedBounds(); }
        void componentVisibilityChanged() override            {}

        juce::XEmbedComponent& embedded;
    };

    // Passes the top-level window's activation on to the plug as a GDK focus event, since JUCE
    // does not do so.
    void globalFocusChanged (juce::Component*) override
    {
        // Looked up each time, because the component may have no window yet or may have been moved
        // to another; no window counts as inactive.
        auto* window = embed->findParentComponentOfClass<juce::TopLevelWindow>();
        const bool active = window != nullptr && window->isActiveWindow();

        // Stores the new state and stops if nothing changed: focus moving between two components
        // of the active window sends no event.
        if (active == std::exchange (windowActive, active))
            return;

        auto* gdkWindow = gtk_widget_get_window (plug);

        if (gdkWindow == nullptr)
            return;

        auto* event = gdk_event_new (GDK_FOCUS_CHANGE);
        // gdk_event_free drops a reference to the event's window, so the event is given one of its
        // own.
        event->focus_change.window = GDK_WINDOW (g_object_ref (gdkWindow));
        event->focus_change.send_event = TRUE;
        event->focus_change.in = active ? TRUE : FALSE;
        gtk_widget_send_focus_change (plug, event);
        gdk_event_free (event);
        pump->wakeUp();
    }

    // Supports the weak reference that dragLeft posts.
    JUCE_DECLARE_WEAK_REFERENCEABLE (Pimpl)
    JUCE_DECLARE_NON_COPYABLE (Pimpl)
};

//==============================================================================
WebKitGtkWebView::WebKitGtkWebView (const juce::String& originTag, WebKitWebContext* context,
                                    std::shared_ptr<GlibMainContextPump> pump)
    : pimpl (std::make_unique<Pimpl> (originTag, context, std::move (pump)))
{
}

// Defined here, where Pimpl is a complete type, as its unique_ptr needs for deletion.
WebKitGtkWebView::~WebKitGtkWebView() = default;

void WebKitGtkWebView::setNativeFunction (NativeFunction f)          { pimpl->nativeFunction = std::move (f); }
void WebKitGtkWebView::setResourceProvider (ResourceProvider p)      { pimpl->resourceProvider = std::move (p); }
// Replaces the whole set: a handler left empty in the new one is off from then on.
void WebKitGtkWebView::setEvents (Events e)                          { pimpl->events = std::move (e); }
void WebKitGtkWebView::setBackgroundColour (juce::Colour c)          { pimpl->setBackgroundColour (c); }
void WebKitGtkWebView::loadPage (const juce::String& path)           { pimpl->loadPage (path); }
void WebKitGtkWebView::pushEvent (const juce::String& envelopeText)  { pimpl->pushEvent (envelopeText); }
juce::String WebKitGtkWebView::resourceProviderRoot() const          { return root; }
void WebKitGtkWebView::grabWebKeyboardFocus()                        { pimpl->grabFocus(); }
// The component stays owned by this view, so the pointer is valid only as long as the view is.
juce::Component* WebKitGtkWebView::getComponent() noexcept           { return pimpl->embed.get(); }
juce::String WebKitGtkWebView::getOriginTag() const                  { return pimpl->originTag; }
WebKitWebView* WebKitGtkWebView::getWebKitView() const noexcept      { return pimpl->view; }

// One handler serves the views of this class; the request itself tells which one asked. The
// untyped pointer must be a WebKitURISchemeRequest, as the cast cannot check it.
void WebKitGtkWebView::answerSchemeRequest (void* request)
{
    Pimpl::answerSchemeRequest (static_cast<WebKitURISchemeRequest*> (request));
}

} // namespace ostrevane::platform
