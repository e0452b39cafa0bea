#include "platform/GlibLibrary.h"

#include "platform/LazyLibrary.h"

// Every GLib, GObject and GIO function the program calls, GTK's header macros included
// (G_OBJECT, g_signal_connect). A call to one missing here fails at link time with an
// undefined reference: add its name to its library's list.
#define OSTREVANE_GLIB_ENTRIES(X, table) \
    X (table, g_bytes_new) \
    X (table, g_bytes_unref) \
    X (table, g_error_free) \
    X (table, g_error_matches) \
    X (table, g_error_new) \
    X (table, g_filename_from_uri) \
    X (table, g_free) \
    X (table, g_main_context_acquire) \
    X (table, g_main_context_check) \
    X (table, g_main_context_default) \
    X (table, g_main_context_dispatch) \
    X (table, g_main_context_prepare) \
    X (table, g_main_context_query) \
    X (table, g_main_context_release) \
    X (table, g_poll) \
    X (table, g_strfreev)

#define OSTREVANE_GOBJECT_ENTRIES(X, table) \
    X (table, g_object_new) \
    X (table, g_object_ref) \
    X (table, g_object_ref_sink) \
    X (table, g_object_unref) \
    X (table, g_signal_connect_data) \
    X (table, g_signal_handlers_disconnect_matched) \
    X (table, g_type_check_instance_cast) \
    X (table, g_type_check_instance_is_a)

#define OSTREVANE_GIO_ENTRIES(X, table) \
    X (table, g_io_error_quark) \
    X (table, g_memory_input_stream_new_from_bytes)

OSTREVANE_LAZY_ENTRY_POINTS (ostrevaneGlibTargets, "libglib-2.0.so.0", OSTREVANE_GLIB_ENTRIES)
OSTREVANE_LAZY_ENTRY_POINTS (ostrevaneGobjectTargets, "libgobject-2.0.so.0", OSTREVANE_GOBJECT_ENTRIES)
OSTREVANE_LAZY_ENTRY_POINTS (ostrevaneGioTargets, "libgio-2.0.so.0", OSTREVANE_GIO_ENTRIES)

namespace ostrevane::platform::glib
{

bool load (std::string& error)
{
    return lazylibrary::load (ostrevaneGlibTargetsLibrary, error)
        && lazylibrary::load (ostrevaneGobjectTargetsLibrary, error)
        && lazylibrary::load (ostrevaneGioTargetsLibrary, error);
}

} // namespace ostrevane::platform::glib
