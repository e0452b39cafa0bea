#pragma once

#include <string>

namespace ostrevane::platform::glib
{

/** GLib, GObject and GIO (with libmount, libblkid, libselinux, libffi and PCRE2 behind
    them) are not linked into the program: only the code around GTK, WebKit, libsecret and
    the plug-ins' GTK editors calls them, and each of those opens them first. The GLib
    functions the program calls are entry points of its own that lead to the libraries
    once load() has opened them.

    load() answers false with the loader's reason when one is not installed; later calls,
    from any thread, answer the first outcome. */
bool load (std::string& error);

} // namespace ostrevane::platform::glib
