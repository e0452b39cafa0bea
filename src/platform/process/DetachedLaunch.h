#pragma once

#include <juce_core/juce_core.h>

namespace ostrevane::platform::process
{

/** Starts a helper program with an argument array, never through a shell: the first
    element is the program (looked up in PATH), each other element reaches it as one
    argument exactly as given. The program runs on its own; a background thread reaps
    it when it ends. False when it could not be started (or the array is empty). */
bool launchDetached (const juce::StringArray& arguments);

/** Opens an address with the desktop's default handler: "xdg-open" with the address
    as its one argument, or "gio open" when only gio is installed. Page text never
    reaches a shell; callers check the address first. */
bool openInDefaultBrowser (const juce::String& address);

/** True when an executable of that name lies in a folder of PATH. */
bool isOnPath (const juce::String& program);

} // namespace ostrevane::platform::process
