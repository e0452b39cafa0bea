/*
 * Builds the record of surroundings that secondary windows work with, backed by JUCE's timers,
 * clock and desktop and by the diagnostics. The clock, displays and reports are callables, so each
 * is consulted when a window asks, not when the record is built.
 */
#include "midieditorwindow/SecondaryWindowServices.h"

#include "diagnostics/DiagnosticManager.h"

namespace ostrevane
{

namespace
{
    class MessageLoopTicks final : public WindowTicks, private juce::Timer
    {
    public:
        // Stopped while this object is still whole, so no callback can arrive during the
        // destruction of its bases.
        ~MessageLoopTicks() override              { juce::Timer::stopTimer(); }
        void start (int intervalMs) override      { juce::Timer::startTimer (intervalMs); }
        void stop() override                      { juce::Timer::stopTimer(); }
        bool isRunning() const override           { return juce::Timer::isTimerRunning(); }

    private:
        void timerCallback() override
        {
            // Ticks may run before an owner sets onTick; calling an empty std::function would
            // throw.
            if (onTick != nullptr)
                onTick();
        }
    };

    std::vector<DisplayArea> desktopDisplays()
    {
        std::vector<DisplayArea> areas;

        for (const auto& display : juce::Desktop::getInstance().getDisplays().displays)
            areas.push_back ({ display.totalArea, display.userArea, display.isMain });

        return areas;
    }
} // namespace

SecondaryWindowServices SecondaryWindowServices::forThisProcess (platform::WindowChrome& chrome, bool nativeWindows)
{
    SecondaryWindowServices services;
    // Borrowed, not owned: chrome has to outlive the record and its copies.
    services.chrome = &chrome;
    services.nativeWindows = nativeWindows;
    services.wallClockMs = [] { return juce::Time::currentTimeMillis(); };
    services.makeTicks = [] { return std::make_unique<MessageLoopTicks>(); };
    services.reportRendererExit = [] (const juce::String& reason, const juce::String& surface, const juce::String& recovery)
    {
        diagnostics::DiagnosticManager::getInstance().reportRendererExit (reason, surface, recovery);
    };

    // Without a display there is nothing to ask.
    if (nativeWindows)
        services.displays = desktopDisplays;
    else
        services.displays = [] { return std::vector<DisplayArea>(); };

    // statePushes is still null here.
    return services;
}

} // namespace ostrevane
