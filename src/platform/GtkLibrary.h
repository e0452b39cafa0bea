#pragma once

#include <string>

namespace ostrevane::platform::gtk
{

/** GTK (with GDK, Pango, Cairo, ATK and the sixty libraries they need) is not linked
    into the program: only a windowed start, which hosts its web views in GTK, opens it,
    in main() before gtk_init_check. The GTK and GDK functions the program calls are
    entry points of its own that lead to the library once load() has opened it; code
    that may run without it asks isLoaded() first.

    load() answers false with the loader's reason when GTK is not installed; later calls
    answer the first outcome. */
bool load (std::string& error);

/** True once load() has opened GTK. */
bool isLoaded();

} // namespace ostrevane::platform::gtk
