#pragma once

#include <juce_core/juce_core.h>

namespace ostrevane::engine
{

class EngineManager;

/** A device for what plays outside a session's device actions: a file preview and an
    audition of the session.

    Both play on whatever device is open. While the session picker keeps the device
    closed, or when no session device opened, they open the device a first open would
    give (the saved set-up, else the driver's default), and where that fails the
    always-installed Headless device (in real time, silently). A device action already
    under way brings its own device, so nothing is opened beside it. Message thread only.
*/
struct PreviewDevice
{
    /** Empty when something will play; otherwise the text the caller answers. */
    juce::String error;

    /** A device was opened for this caller, who closes it when done. */
    bool openedHere = false;
};

PreviewDevice ensurePreviewDevice (EngineManager&);

/** A device is open with outputs, or a device action that will open one runs. */
bool previewDeviceAvailable (EngineManager&);

/** Closes the device a file preview opened, unless a session has taken it
    over (a session device opened, a device action runs, or its transport plays on it).
    An audition leaves it open: it belongs to the session's transport. */
void releasePreviewDevice (EngineManager&, bool openedHere);

} // namespace ostrevane::engine
