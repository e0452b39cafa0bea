#pragma once

#include <string>

namespace ostrevane::platform::webkit
{

/** WebKitGTK (with its JavaScriptCore and libsoup) is not linked into the program: a
    headless start, the scan worker and the tests that need no page never map it, which
    saves the loader a hundred libraries and their symbols. The WebKit functions the web
    view calls are entry points of our own that jump into the library once load() found
    it; nothing may call one before.

    load() opens the library the first time (on the message thread, before the first
    view), and answers false with the loader's reason when it is not installed. Later
    calls answer the first outcome. */
bool load (std::string& error);

} // namespace ostrevane::platform::webkit
