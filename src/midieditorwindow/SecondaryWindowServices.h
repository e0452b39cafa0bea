#pragma once

#include "bridge/StatePushes.h"
#include "platform/window/WindowChrome.h"

#include <functional>
#include <memory>
#include <vector>

namespace ostrevane
{

/** A repeating tick that can be started, restarted and stopped: a juce::Timer in the
    program; tests step their own against a test clock. Message thread. */
class WindowTicks
{
public:
    virtual ~WindowTicks() = default;

    /** (Re)starts: onTick runs every intervalMs from now on, until stop. */
    virtual void start (int intervalMs) = 0;
    virtual void stop() = 0;
    virtual bool isRunning() const = 0;

    std::function<void()> onTick;
};

/** One display as window placement sees it. */
struct DisplayArea
{
    juce::Rectangle<int> totalArea;
    juce::Rectangle<int> userArea;   // without the panels and docks
    bool isMain = false;
};

/** What the secondary windows need of their surroundings. */
struct SecondaryWindowServices
{
    platform::WindowChrome* chrome = nullptr;

    /** False without a display (a headless run): windows keep their state but never go
        on the desktop. */
    bool nativeWindows = true;

    /** Wall-clock milliseconds (renderer deaths are counted against it). */
    std::function<juce::int64()> wallClockMs;

    /** Makes one window's or host's ticks. */
    std::function<std::unique_ptr<WindowTicks>()> makeTicks;

    /** The displays, main display marked (empty: none known). */
    std::function<std::vector<DisplayArea>()> displays;

    /** Reports a page's renderer exit (reason, surface, recovery); the diagnostics'
        incident queue in the program. */
    std::function<void (const juce::String&, const juce::String&, const juce::String&)> reportRendererExit;

    /** Where a window that mirrors the main page's state (tracks, transport) registers
        while it is open; none for windows that do not. */
    bridge::SecondaryWindowPushes* statePushes = nullptr;

    /** The program's own: the desktop's displays, the message loop's timers and the
        system clock. */
    static SecondaryWindowServices forThisProcess (platform::WindowChrome& chrome, bool nativeWindows);
};

} // namespace ostrevane
