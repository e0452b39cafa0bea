#include "platform/X11Library.h"

// Defined by the program's X11EntryPoints.cpp; absent from a program linked to Xlib.
extern "C" bool ostrevaneOpenX11EntryPoints (std::string& error) __attribute__ ((weak));

namespace ostrevane::platform::x11
{

bool load (std::string& error)
{
    return ostrevaneOpenX11EntryPoints == nullptr || ostrevaneOpenX11EntryPoints (error);
}

} // namespace ostrevane::platform::x11
