/*
 * Lets the program call WebKitGTK, JavaScriptCore and libsoup under their usual names without
 * linking to them. The list below is an X-macro: it applies X to the table and to one function
 * name at a time, so a single list drives all the generated entry points. load() has to succeed
 * before one of them is called. Some names never appear as calls in the source: the _get_type
 * functions stand behind cast and type-check macros such as WEBKIT_WEB_VIEW, and the _quark
 * functions behind error domains such as WEBKIT_NETWORK_ERROR.
 */
#include "platform/webview/WebKitLibrary.h"

#include "platform/GlibLibrary.h"
#include "platform/LazyLibrary.h"

// Every WebKitGTK, JavaScriptCore and libsoup function the program calls. A call to one
// missing here fails at link time with an undefined reference: add its name.
#define OSTREVANE_WEBKIT_ENTRIES(X, table) \
    X (table, jsc_context_get_type) \
    X (table, jsc_value_get_context) \
    X (table, jsc_value_is_string) \
    X (table, jsc_value_new_string) \
    X (table, jsc_value_to_string) \
    X (table, soup_message_headers_append) \
    X (table, soup_message_headers_new) \
    X (table, webkit_navigation_action_get_request) \
    X (table, webkit_navigation_policy_decision_get_navigation_action) \
    X (table, webkit_navigation_policy_decision_get_type) \
    X (table, webkit_network_error_quark) \
    X (table, webkit_policy_decision_ignore) \
    X (table, webkit_policy_error_quark) \
    X (table, webkit_script_message_reply_ref) \
    X (table, webkit_script_message_reply_return_error_message) \
    X (table, webkit_script_message_reply_return_value) \
    X (table, webkit_script_message_reply_unref) \
    X (table, webkit_security_manager_register_uri_scheme_as_cors_enabled) \
    X (table, webkit_security_manager_register_uri_scheme_as_secure) \
    X (table, webkit_uri_request_get_uri) \
    X (table, webkit_uri_scheme_request_finish_error) \
    X (table, webkit_uri_scheme_request_finish_with_response) \
    X (table, webkit_uri_scheme_request_get_uri) \
    X (table, webkit_uri_scheme_request_get_web_view) \
    X (table, webkit_uri_scheme_response_new) \
    X (table, webkit_uri_scheme_response_set_content_type) \
    X (table, webkit_uri_scheme_response_set_http_headers) \
    X (table, webkit_uri_scheme_response_set_status) \
    X (table, webkit_user_content_manager_add_script) \
    X (table, webkit_user_content_manager_new) \
    X (table, webkit_user_content_manager_register_script_message_handler_with_reply) \
    X (table, webkit_user_content_manager_unregister_script_message_handler_in_world) \
    X (table, webkit_user_script_new) \
    X (table, webkit_user_script_new_for_world) \
    X (table, webkit_user_script_unref) \
    X (table, webkit_web_context_get_security_manager) \
    X (table, webkit_web_context_get_type) \
    X (table, webkit_web_context_new_with_website_data_manager) \
    X (table, webkit_web_context_register_uri_scheme) \
    X (table, webkit_web_context_set_sandbox_enabled) \
    X (table, webkit_web_view_evaluate_javascript) \
    X (table, webkit_web_view_get_is_web_process_responsive) \
    X (table, webkit_web_view_get_type) \
    X (table, webkit_web_view_get_uri) \
    X (table, webkit_web_view_load_uri) \
    X (table, webkit_web_view_set_background_color) \
    X (table, webkit_web_view_terminate_web_process) \
    X (table, webkit_website_data_manager_new)

// One library name is enough for the three libraries, because a lookup through its handle also
// searches its dependencies. The name with .so.0 is the runtime one, present without development
// packages. The 4.1 series goes with GTK 3 and libsoup 3, so the headers the callers compile
// against have to be of that series too.
OSTREVANE_LAZY_ENTRY_POINTS (ostrevaneWebKitTargets, "libwebkit2gtk-4.1.so.0", OSTREVANE_WEBKIT_ENTRIES)

namespace ostrevane::platform::webkit
{

// True only when both WebKit and GLib are loaded. If WebKit fails, the && stops there and GLib is
// not tried. The factory prints the error text and treats false as final.
bool load (std::string& error)
{
    // The handle's scope holds the library's own dependencies (JavaScriptCore, libsoup).
    // GLib's entry points with it: the web view's code calls them without asking.
    return lazylibrary::load (ostrevaneWebKitTargetsLibrary, error) && glib::load (error);
}

} // namespace ostrevane::platform::webkit
