/*
 * Times the traffic between the main page and the MIDI editor's windows: one large event, a state
 * query, a relayed request, a push to four windows, and opening the editor. The first four
 * benchmarks build the window host and its bridge around pages that discard what they get, so no
 * page's work is counted. Each of them opens the editor through the bridge before its loop, and
 * only the repeated call is timed. The last one drives a whole MainWindow on an X display, sends
 * the page's ready report itself and pumps the message loop until the window can be seen.
 */
#include "app/MainWindow.h"
#include "midieditorwindow/MidiEditorWindow.h"
#include "midieditorwindow/MidiEditorWindowBridge.h"
#include "midieditorwindow/MidiEditorWindowHost.h"
#include "platform/window/RecordingWindowChrome.h"

#include <benchmark/benchmark.h>
#include <X11/Xlib.h>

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
        // The text is dropped, but the compiler must treat it as used, so it cannot remove the
        // work of building it.
        void pushEvent (const juce::String& envelope) override { benchmark::DoNotOptimize (envelope.getCharPointer().getAddress()); }
        juce::String resourceProviderRoot() const override     { return "ostrevane://app/"; }
        void grabWebKeyboardFocus() override                   {}
        juce::Component* getComponent() noexcept override      { return nullptr; }
        juce::String getOriginTag() const override             { return {}; }
    };

    // The window host and the bridge on top of it, wired to discarding pages. The order of the
    // members matters: they are destroyed in reverse, so the bridge goes before the host it refers
    // to, the host before the chrome that the services point to, and JUCE's initialiser last.
    struct Windows
    {
        Windows()
        {
            services.chrome = &chrome;
            services.nativeWindows = false;
            // A fixed clock and an empty display list keep the machine's own time and screens out
            // of the figures.
            services.wallClockMs = [] { return (juce::int64) 0; };
            services.displays = [] { return std::vector<DisplayArea>(); };

            const auto view = [] (juce::Component::SafePointer<juce::Component>) { return std::unique_ptr<platform::WebView> (new DiscardingView()); };
            // The host takes one page factory for the editor and one for tool windows. The tool
            // factory gets an extra string first, which the wrapper drops to reuse the same
            // lambda.
            host = std::make_unique<MidiEditorWindowHostImpl> (
                view, [] (const juce::String& t) { return "editor?" + t; }, nullptr,
                [view] (const juce::String&, juce::Component::SafePointer<juce::Component> w) { return view (w); },
                [] (const juce::String& tool, const juce::String&) { return "tool?" + tool; }, services);
            // Events meant for the main page are dropped, and the last callback hands its value
            // back unchanged, so neither adds work of its own.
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
    // 8192 - 32 gives 8160 one-byte characters, which leaves 32 bytes of the 8 KiB for the text
    // around them.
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
    // Parsed once, outside the loop, so that reading the JSON is not part of the relay's time.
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
    // Three tools plus the editor opened above make the four windows that each push is meant for.
    for (auto tool : { "eventOperations", "notationTrackSettings", "eventList" })
        w.bridge->handleEditorWindowCommand ("midiEditorWindow.openTool", juce::JSON::parse (R"({"trackId": "1", "tool": ")" + juce::String (tool) + "\"}"));

    const auto reference = juce::JSON::parse (R"({"resourcePath": "/snapshots/1", "byteSize": 1000, "sequence": 1})");

    for (auto _ : state)
        w.bridge->pushToWindows ("regionList", reference);
}
BENCHMARK (BM_RegionListToFourMidiWindows);

namespace
{
    class DiscardingViews final : public platform::WebViewFactory
    {
    public:
        std::unique_ptr<platform::WebView> create (const juce::String&) override { return std::make_unique<DiscardingView>(); }
    };

    // Finds the editor by its title, so "Bass" must match the title given in the open command. A
    // window can be showing while still fully transparent, hence the check of its alpha as well.
    bool editorRevealed()
    {
        for (int i = 0; i < juce::TopLevelWindow::getNumTopLevelWindows(); ++i)
            if (auto* w = juce::TopLevelWindow::getTopLevelWindow (i); w->getName() == "Bass" && w->isShowing() && w->getAlpha() > 0.0f)
                return true;
        return false;
    }

    // Runs the message loop in 1 ms slices until the condition holds, or gives up after 10 s and
    // returns false. The condition is tested first, so one that already holds returns true without
    // dispatching anything. It must be called on the message thread.
    template <typename Done>
    bool pumpUntilDone (Done&& done)
    {
        const auto deadline = juce::Time::getMillisecondCounterHiRes() + 10000.0;
        while (! done())
        {
            if (juce::Time::getMillisecondCounterHiRes() > deadline)
                return false;
            juce::MessageManager::getInstance()->runDispatchLoopUntil (1);
        }
        return true;
    }
}

// From "midiEditor.openWindow" to the editor's window shown opaque on an X display, with a
// page that reports ready at once. Needs a display (run it under xvfb-run).
static void BM_MidiEditorOpenToRevealedOnX (benchmark::State& state)
{
    // Checked before any window or folder is made, so this early return has nothing to clean up.
    if (juce::SystemStats::getEnvironmentVariable ("DISPLAY", {}).isEmpty())
    {
        state.SkipWithError ("needs an X display (xvfb-run)");
        return;
    }

    // A fresh folder for each run: JUCE takes the user's settings directory from XDG_CONFIG_HOME,
    // so the variable is set before the main window exists.
    const auto home = juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("ostrevane-bench-windows").getNonexistentSibling();
    home.createDirectory();
    ::setenv ("XDG_CONFIG_HOME", home.getFullPathName().toRawUTF8(), 1);

    // A bare X server does not know every window property the program sets.
    const auto previousHandler = XSetErrorHandler ([] (::Display*, XErrorEvent*) { return 0; });
    juce::ScopedJuceInitialiser_GUI gui;
    DiscardingViews views;
    auto window = std::make_unique<MainWindow> ("Ostrevane Pro", false, &views);
    const auto params = [] (const char* text) { return juce::JSON::parse (text); };

    for (auto _ : state)
    {
        const auto start = juce::Time::getMillisecondCounterHiRes();
        window->dispatchCommand ("midiEditor.openWindow", params (R"({"trackId": "1", "title": "Bass"})"), {});
        // The discarding page runs no script, so the benchmark sends the ready report in its
        // place, with the editor page's tag as the origin. The open command above has an empty
        // origin.
        window->dispatchCommand ("midiEditorWindow.ready", params (R"({"trackId": "1"})"), "#midi-editor-window");

        if (! pumpUntilDone (editorRevealed))
        {
            state.SkipWithError ("the editor never showed");
            // Leaves the loop rather than the function, so the window, the error handler and the
            // folder are still put back below.
            break;
        }

        // Manual time is given in seconds: 120 ms becomes 0.12.
        state.SetIterationTime ((juce::Time::getMillisecondCounterHiRes() - start) / 1000.0);
        window->dispatchCommand ("midiEditor.closeWindow", params ("{}"), {});
        // Waits outside the timed span for the old window to go. If it were still visible, the
        // next iteration would find it at once and record a start that is far too short.
        pumpUntilDone ([] { return ! editorRevealed(); });
    }

    // Destroyed while the ignoring error handler is still installed, and before its settings
    // folder is deleted.
    window.reset();
    XSetErrorHandler (previousHandler);
    home.deleteRecursively();
}
BENCHMARK (BM_MidiEditorOpenToRevealedOnX)->UseManualTime()->Unit (benchmark::kMillisecond)->Iterations (20);
