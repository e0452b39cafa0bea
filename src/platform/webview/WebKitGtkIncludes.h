#pragma once

// GTK, GLib and WebKit headers, kept out of our warnings. Include them after JUCE's
// headers: X11's macros (KeyPress, None...) would break JUCE's.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
#pragma GCC diagnostic ignored "-Wshadow"
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <gtk/gtk.h>
#include <gtk/gtkx.h>
#include <webkit2/webkit2.h>
#pragma GCC diagnostic pop
