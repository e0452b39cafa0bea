#include "platform/webview/WebKitLibrary.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <mutex>

// Every WebKitGTK, JavaScriptCore and libsoup function the program calls. A call to one
// missing here fails at link time with an undefined reference: add its name.
#define OSTREVANE_WEBKIT_ENTRIES(X) \
    X (jsc_context_get_type) \
    X (jsc_value_get_context) \
    X (jsc_value_is_string) \
    X (jsc_value_new_string) \
    X (jsc_value_to_string) \
    X (soup_message_headers_append) \
    X (soup_message_headers_new) \
    X (webkit_navigation_action_get_request) \
    X (webkit_navigation_policy_decision_get_navigation_action) \
    X (webkit_navigation_policy_decision_get_type) \
    X (webkit_network_error_quark) \
    X (webkit_policy_decision_ignore) \
    X (webkit_policy_error_quark) \
    X (webkit_script_message_reply_ref) \
    X (webkit_script_message_reply_return_error_message) \
    X (webkit_script_message_reply_return_value) \
    X (webkit_script_message_reply_unref) \
    X (webkit_security_manager_register_uri_scheme_as_cors_enabled) \
    X (webkit_security_manager_register_uri_scheme_as_secure) \
    X (webkit_uri_request_get_uri) \
    X (webkit_uri_scheme_request_finish_error) \
    X (webkit_uri_scheme_request_finish_with_response) \
    X (webkit_uri_scheme_request_get_uri) \
    X (webkit_uri_scheme_request_get_web_view) \
    X (webkit_uri_scheme_response_new) \
    X (webkit_uri_scheme_response_set_content_type) \
    X (webkit_uri_scheme_response_set_http_headers) \
    X (webkit_uri_scheme_response_set_status) \
    X (webkit_user_content_manager_add_script) \
    X (webkit_user_content_manager_new) \
    X (webkit_user_content_manager_register_script_message_handler_with_reply) \
    X (webkit_user_content_manager_unregister_script_message_handler_in_world) \
    X (webkit_user_script_new) \
    X (webkit_user_script_new_for_world) \
    X (webkit_user_script_unref) \
    X (webkit_web_context_get_security_manager) \
    X (webkit_web_context_get_type) \
    X (webkit_web_context_new_with_website_data_manager) \
    X (webkit_web_context_register_uri_scheme) \
    X (webkit_web_context_set_sandbox_enabled) \
    X (webkit_web_view_evaluate_javascript) \
    X (webkit_web_view_get_is_web_process_responsive) \
    X (webkit_web_view_get_type) \
    X (webkit_web_view_get_uri) \
    X (webkit_web_view_load_uri) \
    X (webkit_web_view_set_background_color) \
    X (webkit_web_view_terminate_web_process) \
    X (webkit_website_data_manager_new)

namespace
{
    enum Entry : int
    {
       #define OSTREVANE_WEBKIT_INDEX(name) entry_##name,
        OSTREVANE_WEBKIT_ENTRIES (OSTREVANE_WEBKIT_INDEX)
       #undef OSTREVANE_WEBKIT_INDEX
        entryCount
    };

    constexpr const char* entryNames[] = {
       #define OSTREVANE_WEBKIT_NAME(name) #name,
        OSTREVANE_WEBKIT_ENTRIES (OSTREVANE_WEBKIT_NAME)
       #undef OSTREVANE_WEBKIT_NAME
    };

    [[noreturn]] void calledBeforeLoad()
    {
        std::fputs ("[Ostrevane][webview] a WebKit function was called before the library was loaded\n", stderr);
        std::abort();
    }
}

// Where each entry point jumps: the library's function once loaded. The entry points
// pass their arguments through untouched (a jump, not a call), so they need no
// signatures and serve variadic functions as well.
// Until then each leads to a clear abort rather than to address zero.
using EntryTarget = void (*)();
extern "C" __attribute__ ((visibility ("hidden"))) EntryTarget ostrevaneWebKitTargets[entryCount];
EntryTarget ostrevaneWebKitTargets[entryCount] = {
   #define OSTREVANE_WEBKIT_UNLOADED(name) &calledBeforeLoad,
    OSTREVANE_WEBKIT_ENTRIES (OSTREVANE_WEBKIT_UNLOADED)
   #undef OSTREVANE_WEBKIT_UNLOADED
};

#if defined (__x86_64__)
 #define OSTREVANE_WEBKIT_TRAMPOLINE(name) \
    asm (".pushsection .text\n.globl " #name "\n.type " #name ", @function\n" #name ":\n" \
         "  jmp *ostrevaneWebKitTargets+8*%c0(%%rip)\n.size " #name ", . - " #name "\n.popsection\n" \
         :: "i" (entry_##name));
#elif defined (__aarch64__)
 #define OSTREVANE_WEBKIT_TRAMPOLINE(name) \
    asm (".pushsection .text\n.globl " #name "\n.type " #name ", %%function\n" #name ":\n" \
         "  adrp x16, ostrevaneWebKitTargets + 8 * %c0\n" \
         "  ldr x16, [x16, :lo12:ostrevaneWebKitTargets + 8 * %c0]\n" \
         "  br x16\n.size " #name ", . - " #name "\n.popsection\n" \
         :: "i" (entry_##name));
#else
 #error "WebKit's entry points need a jump for this processor"
#endif

// Basic asm with operands is only allowed inside functions: the entry points are
// emitted from one that is never called.
extern "C" __attribute__ ((used, visibility ("hidden"))) void ostrevaneWebKitEntryPoints()
{
    OSTREVANE_WEBKIT_ENTRIES (OSTREVANE_WEBKIT_TRAMPOLINE)
}

namespace ostrevane::platform::webkit
{

bool load (std::string& error)
{
    static std::once_flag once;
    static bool loaded = false;
    static std::string reason;

    std::call_once (once, []
    {
        // Kept for the life of the process: GObject types registered by it cannot go.
        auto* library = ::dlopen ("libwebkit2gtk-4.1.so.0", RTLD_NOW | RTLD_GLOBAL);

        if (library == nullptr)
        {
            const auto* text = ::dlerror();
            reason = text != nullptr ? text : "libwebkit2gtk-4.1.so.0 cannot be loaded";
            return;
        }

        std::array<void*, entryCount> found {};

        for (int i = 0; i < entryCount; ++i)
        {
            // The handle's scope holds the library's own dependencies (JavaScriptCore, libsoup).
            found[(size_t) i] = ::dlsym (library, entryNames[i]);

            if (found[(size_t) i] == nullptr)
            {
                reason = std::string ("WebKitGTK has no ") + entryNames[i];
                return;
            }
        }

        for (int i = 0; i < entryCount; ++i)
            ostrevaneWebKitTargets[i] = reinterpret_cast<EntryTarget> (found[(size_t) i]);

        loaded = true;
    });

    if (! loaded)
        error = reason;

    return loaded;
}

} // namespace ostrevane::platform::webkit
