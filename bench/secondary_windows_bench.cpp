#include "midieditorwindow/MidiEditorWindow.h"
#include "midieditorwindow/MidiEditorWindowBridge.h"
#include "midieditorwindow/MidiEditorWindowHost.h"
#include "platform/window/RecordingWindowChrome.h"

#include <benchmark/benchmark.h>

using namespace ostrevane;
using namespace ostrevane::midieditorwindow;

namespace
{
    /** A page that takes the script and keeps nothing. */
    class DiscardingView final : public platform::WebView
    {
    public:
        void setNativeFunction (NativeFunction) override       {}
        void setResourceProvider (ResourceProvider) override   {}
        void setEvents (Events) override                       {}
        void setBackgroundColour (juce::Colour) override       {}
        void loadPage (const juce::String&) override           {}
        void pushEvent (const juce::String& envelope) override { benchmark::DoNotOptimize (envelope.getCharPointer().getAddress()); }
        juce::String resourceProviderRoot() const override     { return "ostrevane://app/"; }
        void grabWebKeyboardFocus() override                   {}
        juce::Component* getComponent() noexcept override      { return nullptr; }
        juce::String getOriginTag() const override             { return {}; }
    };

    struct Windows
    {
        Windows()
        {
            services.chrome = &chrome;
            services.nativeWindows = false;
            services.wallClockMs = [] { return (juce::int64) 0; };
            services.displays = [] { return std::vector<DisplayArea>(); };

            const auto view = [] (juce::Component::SafePointer<juce::Component>) { return std::unique_ptr<platform::WebView> (new DiscardingView()); };
            host = std::make_unique<MidiEditorWindowHostImpl> (
                view, [] (const juce::String& t) { return "editor?" + t; }, nullptr,
                [view] (const juce::String&, juce::Component::SafePointer<juce::Component> w) { return view (w); },
                [] (const juce::String& tool, const juce::String&) { return "tool?" + tool; }, services);
            bridge = std::make_unique<MidiEditorWindowBridge> (*host, [] (const juce::String&, const juce::var&) {},
                                                               [] (const juce::var& v) { return v; });
        }

        juce::ScopedJuceInitialiser_GUI gui;
        platform::RecordingWindowChrome chrome;
        SecondaryWindowServices services;
        std::unique_ptr<MidiEditorWindowHostImpl> host;
        std::unique_ptr<MidiEditorWindowBridge> bridge;
    };
}

// One 8 KiB event into a window's page: the envelope's text, its size check and the hand-off.
static void BM_SecondaryWindowPushEvent8KiB (benchmark::State& state)
{
    Windows w;
    w.bridge->handleMainCommand ("midiEditor.openWindow", juce::JSON::parse (R"({"trackId": "1"})"));
    auto* editor = w.host->getEditorWindow();
    const juce::var data (juce::String::repeatedString ("a", 8192 - 32));

    for (auto _ : state)
        editor->pushEvent ("regionList", data);
}
BENCHMARK (BM_SecondaryWindowPushEvent8KiB);

// A command handler beyond the dispatch: the window state while open.
static void BM_MidiEditorGetWindowState (benchmark::State& state)
{
    Windows w;
    w.bridge->handleMainCommand ("midiEditor.openWindow", juce::JSON::parse (R"({"trackId": "1", "trackIds": ["1", "2"]})"));
    const juce::var params (new juce::DynamicObject());

    for (auto _ : state)
        benchmark::DoNotOptimize (w.bridge->handleMainCommand ("midiEditor.getWindowState", params));
}
BENCHMARK (BM_MidiEditorGetWindowState);

// The relay of an editor page's request to the main page.
static void BM_MidiEditorWindowRequest (benchmark::State& state)
{
    Windows w;
    w.bridge->handleMainCommand ("midiEditor.openWindow", juce::JSON::parse (R"({"trackId": "1"})"));
    const auto params = juce::JSON::parse (R"({"trackId": "1", "request": {"op": "x"}})");

    for (auto _ : state)
        benchmark::DoNotOptimize (w.bridge->handleEditorWindowCommand ("midiEditorWindow.request", params));
}
BENCHMARK (BM_MidiEditorWindowRequest);

// One region list reference to the editor and three tool windows: four pushes.
static void BM_RegionListToFourMidiWindows (benchmark::State& state)
{
    Windows w;
    w.bridge->handleMainCommand ("midiEditor.openWindow", juce::JSON::parse (R"({"trackId": "1"})"));
    for (auto tool : { "eventOperations", "notationTrackSettings", "eventList" })
        w.bridge->handleEditorWindowCommand ("midiEditorWindow.openTool", juce::JSON::parse (R"({"trackId": "1", "tool": ")" + juce::String (tool) + "\"}"));

    const auto reference = juce::JSON::parse (R"({"resourcePath": "/snapshots/1", "byteSize": 1000, "sequence": 1})");

    for (auto _ : state)
        w.bridge->pushToWindows ("regionList", reference);
}
BENCHMARK (BM_RegionListToFourMidiWindows);
