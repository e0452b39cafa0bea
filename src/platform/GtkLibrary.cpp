#include "platform/GtkLibrary.h"

#include "platform/GlibLibrary.h"
#include "platform/LazyLibrary.h"

#include <atomic>

// Every GTK and GDK function the program calls. A call to one missing here fails at link
// time with an undefined reference: add its name.
#define OSTREVANE_GTK_ENTRIES(X, table) \
    X (table, gdk_display_flush) \
    X (table, gdk_display_get_default) \
    X (table, gdk_display_get_default_seat) \
    X (table, gdk_event_free) \
    X (table, gdk_event_new) \
    X (table, gdk_seat_ungrab) \
    X (table, gdk_set_allowed_backends) \
    X (table, gdk_window_get_type) \
    X (table, gdk_x11_display_get_type) \
    X (table, gdk_x11_display_get_xdisplay) \
    X (table, gdk_x11_window_get_xid) \
    X (table, gtk_container_add) \
    X (table, gtk_container_get_type) \
    X (table, gtk_css_provider_load_from_data) \
    X (table, gtk_css_provider_new) \
    X (table, gtk_disable_setlocale) \
    X (table, gtk_init_check) \
    X (table, gtk_plug_get_id) \
    X (table, gtk_plug_get_type) \
    X (table, gtk_plug_new) \
    X (table, gtk_selection_data_get_uris) \
    X (table, gtk_style_context_add_provider) \
    X (table, gtk_style_provider_get_type) \
    X (table, gtk_widget_destroy) \
    X (table, gtk_widget_get_preferred_size) \
    X (table, gtk_widget_get_style_context) \
    X (table, gtk_widget_get_type) \
    X (table, gtk_widget_get_window) \
    X (table, gtk_widget_grab_focus) \
    X (table, gtk_widget_send_focus_change) \
    X (table, gtk_widget_show_all) \
    X (table, gtk_window_get_type) \
    X (table, gtk_window_new) \
    X (table, gtk_window_present) \
    X (table, gtk_window_set_position) \
    X (table, gtk_window_set_resizable) \
    X (table, gtk_window_set_title)

// The handle's scope holds GTK's own dependencies, GDK among them.
OSTREVANE_LAZY_ENTRY_POINTS (ostrevaneGtkTargets, "libgtk-3.so.0", OSTREVANE_GTK_ENTRIES)

namespace ostrevane::platform::gtk
{
namespace
{
    std::atomic<bool> opened { false };
}

bool load (std::string& error)
{
    // GLib's entry points with it: the callers around GTK use them without asking.
    const bool loaded = lazylibrary::load (ostrevaneGtkTargetsLibrary, error) && glib::load (error);
    opened.store (loaded);
    return loaded;
}

bool isLoaded()
{
    return opened.load();
}

} // namespace ostrevane::platform::gtk
