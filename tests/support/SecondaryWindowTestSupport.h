#pragma once

#include "midieditorwindow/SecondaryWindowServices.h"
#include "platform/window/RecordingWindowChrome.h"
#include "support/platform/FakeWebView.h"

#include <map>
#include <vector>

namespace ostrevane::test
{

/** Ticks stepped by a test clock: advancing the clock runs every tick that falls due. */
class TestClock
{
public:
    class Ticks final : public WindowTicks
    {
    public:
        explicit Ticks (TestClock& c) : clock (c)   { clock.ticks.push_back (this); }
        ~Ticks() override                           { std::erase (clock.ticks, this); }
        void start (int intervalMs) override        { interval = intervalMs; due = clock.nowMs + intervalMs; running = true; }
        void stop() override                        { running = false; }
        bool isRunning() const override             { return running; }

        TestClock& clock;
        juce::int64 due = 0;
        int interval = 0;
        bool running = false;
    };

    /** Moves the clock on, running every tick that falls due on the way, in time order. */
    void advance (juce::int64 ms)
    {
        const auto end = nowMs + ms;

        for (;;)
        {
            Ticks* next = nullptr;
            for (auto* t : ticks)
                if (t->running && t->due <= end && (next == nullptr || t->due < next->due))
                    next = t;

            if (next == nullptr)
                break;

            nowMs = next->due;
            next->due += next->interval;
            if (next->onTick != nullptr)
                next->onTick();
        }

        nowMs = end;
    }

    juce::int64 nowMs = 1000000;
    std::vector<Ticks*> ticks;
};

/** The services of windows under test: the recording chrome, no desktop, the test
    clock's ticks and wall clock, and a display list the test sets. */
struct TestWindowServices
{
    TestWindowServices()
    {
        services.chrome = &chrome;
        services.nativeWindows = false;
        services.wallClockMs = [this] { return clock.nowMs; };
        services.makeTicks = [this] { return std::make_unique<TestClock::Ticks> (clock); };
        services.displays = [this] { return displays; };
        services.reportRendererExit = [this] (const juce::String& reason, const juce::String& surface, const juce::String& recovery)
        {
            rendererExits.add (reason + " " + surface + " " + recovery);
        };
    }

    /** A view factory that hands out FakeWebViews and remembers them by tag. */
    std::function<std::unique_ptr<platform::WebView> (juce::Component::SafePointer<juce::Component>)> views (const juce::String& tag)
    {
        return [this, tag] (juce::Component::SafePointer<juce::Component>)
        {
            auto view = std::make_unique<FakeWebView>();
            made[tag] = view.get();
            return std::unique_ptr<platform::WebView> (std::move (view));
        };
    }

    platform::RecordingWindowChrome chrome;
    TestClock clock;
    std::vector<DisplayArea> displays;
    std::map<juce::String, FakeWebView*> made;
    juce::StringArray rendererExits;   // "reason surface recovery"
    SecondaryWindowServices services;
};

} // namespace ostrevane::test
