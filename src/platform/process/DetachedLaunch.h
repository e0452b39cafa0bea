#pragma once

#include <juce_core/juce_core.h>

namespace ostrevane::platform::process
{

/** Starts a helper program with an argument array, never through a shell: the first
    element is the program (looked up in PATH), each other element reaches it as one
    argument exactly as given. The program runs on its own; a background thread reaps
    it when it ends. False when it could not be started (or the array is empty). */
bool launchDetached (const juce::StringArray& arguments);

/** Opens an address in the desktop's default browser ("xdg-open" with the address as
    its one argument). Page text never reaches a shell. */
bool openInDefaultBrowser (const juce::String& address);

} // namespace ostrevane::platform::process
