/*
 * Drives a real WebKitGTK view on an X display, using a small HTML page that the fixture's
 * resource provider serves. A test pushes a JSON envelope into the page, the page's script acts on
 * its kind and calls back over the bridge, and the fixture's native function appends that call to
 * a list. The test waits for the entry by running the message loop on its own thread, because
 * callbacks reach it through that loop. GTK, JUCE and one factory are set up once for the suite,
 * while the view, the call list and the recorded events belong to a single test. Helpers that read
 * /proc find the web process so that one test can kill it.
 */
#include "platform/GtkLibrary.h"
#include "platform/webview/WebKitGtkWebView.h"
#include "platform/webview/WebKitGtkWebViewFactory.h"
#include "support/ScratchFolder.h"
#include "support/Waiting.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include "platform/webview/WebKitGtkIncludes.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/resource.h>
#include <unistd.h>

using ostrevane::platform::WebKitGtkWebView;
using ostrevane::platform::WebKitGtkWebViewFactory;
using ostrevane::platform::WebView;

namespace juce
{
    // JUCE's own wait for the next event (juce_events), not declared in its headers.
    bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages);
}

namespace
{
//==============================================================================
// The test page: it says "ready" through the bridge once loaded, and obeys pushed
// envelopes {"kind": ...} by calling back natively.
const char* const testPage = R"html(<!doctype html>
<html><head><meta charset="utf-8"><script>
let nextResultId = 1;

function callNative (...params) {
    return new Promise ((resolve) => {
        const resultId = nextResultId++;
        const token = window.__JUCE__.backend.addEventListener ("__juce__complete", (event) => {
            if (event.promiseId !== resultId)
                return;
            window.__JUCE__.backend.removeEventListener (token);
            resolve (event.result);
        });
        window.__JUCE__.backend.emitEvent ("__juce__invoke", { name: "ostrevaneBridge", params, resultId });
    });
}

function textOfBytes (bytes) {
    const unit = "aé€😀";   // 1 + 2 + 3 + 4 UTF-8 bytes
    return unit.repeat (Math.floor (bytes / 10)) + "z".repeat (bytes % 10);
}

window.__ostrevane_push__ = async (envelope) => {
    switch (envelope.kind) {
        case "ping":
            callNative ("pong", envelope.n);
            break;
        case "echo": {
            const text = textOfBytes (envelope.bytes);
            const reply = await callNative ("echo", text);
            callNative ("echoed", reply === text + "!" ? "same" : "different", reply.length);
            break;
        }
        case "fetch":
            try {
                const response = await fetch (envelope.path);
                callNative ("fetched", response.status, response.headers.get ("content-type"),
                            response.headers.get ("cache-control"), await response.text());
            } catch (error) {
                callNative ("fetch-failed", String (error));
            }
            break;
        case "look":
            callNative ("look", JSON.stringify (window.__JUCE__.initialisationData.__juce__functions),
                        typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.ostrevaneBridge),
                        String (window.open ("ostrevane://app/index.html") === null));
            break;
        case "navigate":
            window.location.href = envelope.url;
            setTimeout (() => callNative ("still-here", window.location.href), 500);
            break;
        case "frame": {
            const frame = document.createElement ("iframe");
            frame.src = "ostrevane://app/frame.html";
            frame.onload = () => callNative ("frame", typeof frame.contentWindow.__JUCE__,
                                             typeof (frame.contentWindow.webkit && frame.contentWindow.webkit.messageHandlers
                                                     && frame.contentWindow.webkit.messageHandlers.ostrevaneBridge));
            document.body.appendChild (frame);
            break;
        }
        case "ticks": {
            for (let i = 0; i < envelope.count; ++i)
                await callNative ("tick", i);
            break;
        }
    }
};

callNative ("ready");
</script></head><body>test page</body></html>)html";

//==============================================================================
struct Call
{
    // Element 0 is the name the page passed to callNative and its own arguments start at index 1,
    // so callNative ("ping-name", 7) arrives with 7 in args[1].
    juce::Array<juce::var> args;
    // The tag the view was created with, not the address of the page.
    juce::String origin;
    double atMs = 0;

    juce::String name() const { return args[0].toString(); }
};

// Tests the condition before the clock, so a condition that already holds succeeds without
// dispatching anything. Returns false once the time is up; the limit is only looked at between
// slices of the loop.
bool runUntil (const std::function<bool()>& done, int timeoutMs = ostrevane::test::generousTimeoutMs)
{
    const auto end = juce::Time::getMillisecondCounterHiRes() + timeoutMs;

    while (! done())
    {
        if (juce::Time::getMillisecondCounterHiRes() > end)
            return false;

        // Running the loop, rather than sleeping, is what lets the bridge and load callbacks
        // arrive and change what the condition reads. The short slice keeps the condition checked
        // often.
        juce::MessageManager::getInstance()->runDispatchLoopUntil (2);
    }

    return true;
}

/** The parent and the command name of a process, from /proc. */
std::pair<pid_t, std::string> processStat (pid_t pid)
{
    // If the process has already gone, the file does not open and the text stays empty. The search
    // below then fails and the result is parent 0 with no name.
    std::ifstream stat ("/proc/" + std::to_string (pid) + "/stat");
    std::string text ((std::istreambuf_iterator<char> (stat)), std::istreambuf_iterator<char>());
    // The name stands in parentheses and may itself hold spaces or parentheses, hence the search
    // for the last closing one. "42 (a) b) S 7" gives the name "a) b", and the rest is read from
    // "S 7", so the parent is 7.
    const auto open = text.find ('('), close = text.rfind (')');

    if (open == std::string::npos || close == std::string::npos)
        return { 0, {} };

    std::istringstream rest (text.substr (close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    return { parent, text.substr (open + 1, close - open - 1) };
}

pid_t parentOf (pid_t pid)               { return processStat (pid).first; }
std::string commandOf (pid_t pid)        { return processStat (pid).second; }

/** The pid of each of this process's web processes (under bubblewrap too). */
std::vector<pid_t> webProcesses()
{
    // Walks the processes in /proc and keeps those that have this process among their ancestors,
    // so web processes of other programs on the machine are not picked up.
    std::vector<pid_t> found;

    for (const auto& entry : juce::RangedDirectoryIterator (juce::File ("/proc"), false, "*", juce::File::findDirectories))
    {
        // Entries that are not processes, such as "self", turn into 0 and are skipped below.
        const auto pid = (pid_t) entry.getFile().getFileName().getIntValue();

        // Linux keeps only 15 characters of a command name, so the 16 of "WebKitWebProcess" lose
        // their last letter here.
        if (pid <= 0 || commandOf (pid) != "WebKitWebProces")
            continue;

        // The direct parent may be bubblewrap, so the whole chain is climbed. It ends at process
        // 1, or at 0 when an ancestor disappears during the walk.
        for (auto ancestor = parentOf (pid); ancestor > 1; ancestor = parentOf (ancestor))
            if (ancestor == ::getpid())
                found.push_back (pid);
    }

    return found;
}

//==============================================================================
class WebKitGtkWebViewTest : public testing::Test
{
public:
    // The order matters: Xlib's threading is switched on before other X calls, the GTK library is
    // loaded before its functions are used, and the locale and backend choices are made before
    // gtk_init_check, which acts on them. A failed assertion leaves the pointers null, which the
    // deletes in TearDownTestSuite accept.
    static void SetUpTestSuite()
    {
        XInitThreads();

        // As main() does: the functions the program calls lead to GTK once it is open.
        std::string reason;
        ASSERT_TRUE (ostrevane::platform::gtk::load (reason)) << reason;
        gtk_disable_setlocale();
        gdk_set_allowed_backends ("x11");
        ASSERT_TRUE (gtk_init_check (nullptr, nullptr)) << "no X display";

        juceInitialiser = new juce::ScopedJuceInitialiser_GUI();
        scratchHome = new ostrevane::test::ScopedScratchHome();
        factory = new WebKitGtkWebViewFactory();
    }

    // Deletes in the reverse order of creation, so the factory goes while JUCE is still
    // initialised.
    static void TearDownTestSuite()
    {
        delete factory;
        delete scratchHome;
        delete juceInitialiser;
    }

protected:
    void SetUp() override
    {
        // The tag comes back as the origin of each bridge call from this view.
        auto created = factory->create ("tag");
        ASSERT_NE (created, nullptr);
        // Ownership passes to the fixture under the concrete type, which tests need for calls such
        // as getWebKitView. The cast is unchecked, so it relies on this factory making that type.
        view.reset (static_cast<WebKitGtkWebView*> (created.release()));

        view->setResourceProvider ([this] (const juce::String& path) -> std::optional<WebView::Resource>
        {
            requestedPaths.add (path);

            if (path == "index.html")
                return WebView::Resource { juce::MemoryBlock (testPage, std::strlen (testPage)), "text/html", 200 };
            // The sizes here and below count the bytes without the terminating zero: 12 for the
            // frame's markup, 7 for the JSON.
            if (path == "frame.html")
                return WebView::Resource { juce::MemoryBlock ("<p>frame</p>", 12), "text/html", 200 };
            if (path == "data.json")
                return WebView::Resource { juce::MemoryBlock ("{\"a\":1}", 7), "application/json", 200 };

            // No resource makes the page's fetch reject, or a page load end in a network error.
            return std::nullopt;
        });

        view->setNativeFunction ([this] (const juce::Array<juce::var>& args, WebView::Completion completion, const juce::String& origin)
        {
            // Growing the vector can move its elements, so a Call pointer obtained earlier may
            // dangle once another call arrives.
            calls.push_back ({ args, origin, juce::Time::getMillisecondCounterHiRes() });

            // The completion's value resolves the promise the page is awaiting. The added "!" lets
            // the page tell a real answer from its own text.
            if (args[0].toString() == "echo")
                completion (args[1].toString() + "!");
            else
                completion ("ok");
        });

        WebView::Events events;
        events.pageFinishedLoading = [this] (const juce::String& url) { finishedLoads.add (url); };
        // Returning true lets the engine's own error page show.
        events.pageLoadHadNetworkError = [this] (const juce::String& text) { networkErrors.add (text); return true; };
        events.webProcessTerminated = [this] (const juce::String& reason) { terminations.add (reason); };
        view->setEvents (std::move (events));
    }

    // The view's callbacks write to the fixture's lists, and members are destroyed in reverse
    // order, so without this reset the view would outlive those lists. The short run of the loop
    // then handles events still queued from the destruction.
    void TearDown() override
    {
        view = nullptr;
        juce::MessageManager::getInstance()->runDispatchLoopUntil (50);
    }

    // Returns the latest call of that name, or null on timeout. Calls already in the list count
    // too, so clear the list before waiting for a name that was seen earlier. The pointer leads
    // into the vector: use it before running the loop again or clearing the list.
    const Call* waitForCall (const juce::String& name, int timeoutMs = ostrevane::test::generousTimeoutMs)
    {
        const Call* found = nullptr;

        runUntil ([&]
        {
            for (auto& call : calls)
                if (call.name() == name)
                    found = &call;
            return found != nullptr;
        }, timeoutMs);

        return found;
    }

    // Waits for both the script's "ready" and the finished-load event, as they are separate
    // signals, then drops the recorded calls so that a test can count from zero. An assertion
    // failing in here leaves only this helper; the calling test goes on.
    void loadTestPage()
    {
        view->loadPage ("index.html");
        ASSERT_NE (waitForCall ("ready"), nullptr);
        ASSERT_TRUE (runUntil ([this] { return ! finishedLoads.isEmpty(); }));
        calls.clear();
    }

    // The text must be a JSON object, since the page's handler reads fields such as kind from it
    // directly.
    void push (const juce::String& envelope)   { view->pushEvent (envelope); }

    // Plain pointers let TearDownTestSuite choose the moment and the order of destruction, instead
    // of leaving both to program exit.
    static inline juce::ScopedJuceInitialiser_GUI* juceInitialiser = nullptr;
    static inline ostrevane::test::ScopedScratchHome* scratchHome = nullptr;
    static inline WebKitGtkWebViewFactory* factory = nullptr;

    std::unique_ptr<WebKitGtkWebView> view;
    std::vector<Call> calls;
    juce::StringArray requestedPaths, finishedLoads, networkErrors, terminations;
};

//==============================================================================
TEST_F (WebKitGtkWebViewTest, PageLoadsCallsTheBridgeWithItsOriginAndSeesOnlyTheBridgeFunction)
{
    // Loads the page directly, because loadTestPage would clear the "ready" call examined here.
    view->loadPage ("index.html");
    const auto* ready = waitForCall ("ready");
    ASSERT_NE (ready, nullptr);
    EXPECT_EQ (ready->origin, "tag");
    EXPECT_EQ (ready->args.size(), 1);

    ASSERT_TRUE (runUntil ([this] { return ! finishedLoads.isEmpty(); }));
    EXPECT_EQ (finishedLoads, juce::StringArray ("ostrevane://app/index.html"));
    EXPECT_TRUE (networkErrors.isEmpty());
    EXPECT_EQ (view->resourceProviderRoot(), "ostrevane://app/");

    // The message handler lives in the bridge's own world, and windows are refused.
    push (R"({"kind":"look"})");
    // The arguments are, in order, the list of functions the page sees, the type of the raw
    // message handler in the page's world, and whether window.open returned null.
    const auto* look = waitForCall ("look");
    ASSERT_NE (look, nullptr);
    EXPECT_EQ (look->args[1].toString(), R"(["ostrevaneBridge"])");
    EXPECT_EQ (look->args[2].toString(), "undefined");
    EXPECT_EQ (look->args[3].toString(), "true");
}

TEST_F (WebKitGtkWebViewTest, PushesArriveInCallOrderUpToTheirSizeLimit)
{
    loadTestPage();

    for (int n = 1; n <= 20; ++n)
        push (R"({"kind":"ping","n":)" + juce::String (n) + "}");

    // Waiting for the whole batch first lets the loop below check order and completeness together.
    ASSERT_TRUE (runUntil ([this] { return calls.size() == 20; }));

    for (int n = 1; n <= 20; ++n)
        EXPECT_EQ ((int) calls[(size_t) n - 1].args[1], n);

    // The limit counts UTF-8 bytes: "é" is two.
    const auto padded = [] (size_t bytes)
    {
        const juce::String head (R"({"kind":"ping","n":99,"pad":")"), tail ("\"}");
        // Head and tail take 29 + 2 bytes. For 16384 that leaves 16353: 8176 times "é" and one
        // "x". For 16385 it leaves 16354: 8177 times "é". Both envelopes are 8208 characters long,
        // so a limit that counted characters could not tell them apart.
        const auto padBytes = bytes - (size_t) head.getNumBytesAsUTF8() - (size_t) tail.getNumBytesAsUTF8();
        return head + juce::String::repeatedString ("é", (int) padBytes / 2) + (padBytes % 2 != 0 ? "x" : "") + tail;
    };

    struct Case { size_t bytes; bool delivered; };

    for (auto [bytes, delivered] : { Case { 16384, true }, Case { 16385, false } })
    {
        SCOPED_TRACE (bytes);
        calls.clear();
        const auto envelope = padded (bytes);
        ASSERT_EQ ((size_t) envelope.getNumBytesAsUTF8(), bytes);
        push (envelope);
        // A small marker sent behind the padded envelope. Pushes keep their order, so it shows
        // that the padded one was dropped and is not merely late.
        push (R"({"kind":"ping","n":100})");
        ASSERT_NE (waitForCall ("pong"), nullptr);
        // The wait above ends at the first "pong", whichever it was. This gives a second one time
        // to arrive; the result is ignored because a refused envelope makes it time out.
        runUntil ([this] { return calls.size() == 2; }, 500);

        juce::Array<int> seen;
        for (auto& call : calls)
            seen.add ((int) call.args[1]);

        const auto expected = delivered ? juce::Array<int> { 99, 100 } : juce::Array<int> { 100 };
        EXPECT_EQ (seen, expected);
    }
}

TEST_F (WebKitGtkWebViewTest, LargeMessagesRoundTripIntact)
{
    loadTestPage();

    // The page repeats a ten-byte unit of one- to four-byte characters: 16384 bytes are 1638 units
    // and four "z". The answer travels back one byte longer, so it is well past the limit that
    // applies to pushes.
    for (int bytes : { 16 * 1024, 8 * 1024 * 1024 })
    {
        SCOPED_TRACE (bytes);
        calls.clear();
        push (R"({"kind":"echo","bytes":)" + juce::String (bytes) + "}");

        const auto* echo = waitForCall ("echo", 60000);
        ASSERT_NE (echo, nullptr);
        // Checked before the next wait, during which the "echoed" call may move the vector's
        // elements.
        EXPECT_EQ (echo->args[1].toString().getNumBytesAsUTF8(), (size_t) bytes);

        const auto* echoed = waitForCall ("echoed", 60000);
        ASSERT_NE (echoed, nullptr);
        EXPECT_EQ (echoed->args[1].toString(), "same");
    }
}

TEST_F (WebKitGtkWebViewTest, ResourcesCarryTypeAndNoStoreAndUnknownOnesFail)
{
    loadTestPage();

    push (R"({"kind":"fetch","path":"data.json"})");
    // The arguments after the name are the status, the content type, the cache-control header and
    // the body.
    const auto* fetched = waitForCall ("fetched");
    ASSERT_NE (fetched, nullptr);
    EXPECT_EQ ((int) fetched->args[1], 200);
    EXPECT_EQ (fetched->args[2].toString(), "application/json");
    EXPECT_EQ (fetched->args[3].toString(), "no-store");
    EXPECT_EQ (fetched->args[4].toString(), R"({"a":1})");

    push (R"({"kind":"fetch","path":"missing.js"})");
    EXPECT_NE (waitForCall ("fetch-failed"), nullptr);
    EXPECT_TRUE (requestedPaths.contains ("missing.js"));

    // An unknown page is a network error, not a finished load, whether the engine's error
    // page shows or not; the next good load is reported again.
    for (const bool showEnginePage : { true, false })
    {
        SCOPED_TRACE (showEnginePage ? "engine error page" : "no error page");
        // Replaces the whole set of events from SetUp, so the termination callback is empty for
        // the rest of this test.
        WebView::Events events;
        events.pageFinishedLoading = [this] (const juce::String& url) { finishedLoads.add (url); };
        events.pageLoadHadNetworkError = [this, showEnginePage] (const juce::String& text) { networkErrors.add (text); return showEnginePage; };
        view->setEvents (std::move (events));
        finishedLoads.clear();
        networkErrors.clear();

        view->loadPage ("missing.html");
        ASSERT_TRUE (runUntil ([this] { return ! networkErrors.isEmpty(); }));
        // Keeps the loop running after the first error, so that a second report or a late finished
        // load would show up in the checks below.
        juce::MessageManager::getInstance()->runDispatchLoopUntil (300);
        EXPECT_EQ (networkErrors.size(), 1);
        EXPECT_TRUE (networkErrors[0].contains ("missing.html")) << networkErrors[0];
        EXPECT_TRUE (finishedLoads.isEmpty()) << finishedLoads.joinIntoString (" ");

        view->loadPage ("index.html");
        ASSERT_TRUE (runUntil ([this] { return ! finishedLoads.isEmpty(); }));
        EXPECT_EQ (finishedLoads, juce::StringArray ("ostrevane://app/index.html"));
    }
}

TEST_F (WebKitGtkWebViewTest, TopFrameStaysUnderTheRootAndFramesCannotReachTheBridge)
{
    loadTestPage();

    push (R"({"kind":"navigate","url":"https://example.com/"})");
    // The page sends this from a timer 500 ms after it tried to leave. Had the navigation gone
    // through, its script would be gone and the wait would end with null.
    const auto* stillHere = waitForCall ("still-here");
    ASSERT_NE (stillHere, nullptr);
    EXPECT_EQ (stillHere->args[1].toString(), "ostrevane://app/index.html");

    push (R"({"kind":"frame"})");
    // The frame is served from the page's own root, so the page can look inside it and report the
    // types of the two bridge objects there.
    const auto* frame = waitForCall ("frame");
    ASSERT_NE (frame, nullptr);
    EXPECT_EQ (frame->args[1].toString(), "undefined");
    EXPECT_EQ (frame->args[2].toString(), "undefined");
}

TEST_F (WebKitGtkWebViewTest, OnlyAnUnexpectedEndOfTheWebProcessIsReported)
{
    loadTestPage();

    // An end requested through WebKit's own call must stay unreported; the 500 ms of loop give a
    // wrong report time to appear.
    webkit_web_view_terminate_web_process (view->getWebKitView());
    juce::MessageManager::getInstance()->runDispatchLoopUntil (500);
    EXPECT_TRUE (terminations.isEmpty());

    // This load brings up a new web process, the one that is killed below.
    view->loadPage ("index.html");
    ASSERT_NE (waitForCall ("ready"), nullptr);

    const auto pids = webProcesses();
    // Exactly one is required, so that the kill hits this view's process and no leftover of the
    // terminated one.
    ASSERT_EQ (pids.size(), 1u);

    // The web process runs inside bubblewrap unless the runner turned the sandbox off.
    if (std::getenv ("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS") == nullptr)
    {
        EXPECT_EQ (commandOf (parentOf (pids.front())), "bwrap");
    }
    ::kill (pids.front(), SIGKILL);

    ASSERT_TRUE (runUntil ([this] { return ! terminations.isEmpty(); }));
    EXPECT_EQ (terminations, juce::StringArray ("render_process_exited"));

    // The owner's reload brings the page back.
    calls.clear();
    // The same view object is used again. The list was cleared first, because the earlier "ready"
    // would satisfy the wait at once.
    view->loadPage ("index.html");
    EXPECT_NE (waitForCall ("ready"), nullptr);
}

TEST_F (WebKitGtkWebViewTest, WithoutBubblewrapThePageIsRefusedAndTheProcessLives)
{
    // An empty folder as the only entry in PATH means that no bubblewrap program can be found
    // there.
    const ostrevane::test::ScratchFolder emptyPath;
    // Copied, since changing the environment may invalidate the pointer getenv returned.
    const juce::String savedPath (std::getenv ("PATH"));
    const auto* sandboxOff = std::getenv ("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS");
    const juce::String savedSandboxOff (sandboxOff != nullptr ? sandboxOff : "");

    ::setenv ("PATH", emptyPath.root.getFullPathName().toRawUTF8(), 1);
    ::unsetenv ("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS");

    WebKitGtkWebViewFactory withoutSandbox;
    // An expectation rather than an assertion: on failure the test still goes on to restore the
    // environment for the tests after it.
    EXPECT_EQ (withoutSandbox.create ("other"), nullptr);

    ::setenv ("PATH", savedPath.toRawUTF8(), 1);
    // Restored only if it was set before, because other code here tests for its presence and not
    // its value.
    if (sandboxOff != nullptr)
        ::setenv ("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", savedSandboxOff.toRawUTF8(), 1);

    // The process's working factory is untouched.
    loadTestPage();
}

TEST_F (WebKitGtkWebViewTest, ShownInAWindowThePlugIsEmbedded)
{
    juce::DocumentWindow window ("web view", juce::Colours::black, 0, false);
    // The window does not own the component; it remains the view's.
    window.setContentNonOwned (view->getComponent(), false);
    window.setBounds (100, 100, 640, 480);
    window.setVisible (true);

    loadTestPage();

    auto* plug = gtk_widget_get_toplevel (GTK_WIDGET (view->getWebKitView()));
    ASSERT_TRUE (GTK_IS_PLUG (plug));
    // Embedding is a handshake through the X server, so it completes only while the loop runs.
    EXPECT_TRUE (runUntil ([plug] { return gtk_plug_get_embedded (GTK_PLUG (plug)) != FALSE; }));

    // The page keeps working while hidden.
    window.setVisible (false);
    push (R"({"kind":"ping","n":7})");
    EXPECT_NE (waitForCall ("pong"), nullptr);

    // The view is a fixture member and would outlive this local window. TearDown's own reset then
    // finds it already null.
    view = nullptr;   // before the window that shows it
}


// Before the web process paints, the plug's own window shows: it is cleared in the page's
// background colour from the start and follows every change, never in the theme's grey.
TEST_F (WebKitGtkWebViewTest, ThePlugWindowShowsThePageBackgroundBeforeThePagePaints)
{
    auto* plug = gtk_widget_get_toplevel (GTK_WIDGET (view->getWebKitView()));
    ASSERT_TRUE (GTK_IS_PLUG (plug));

    // Reads the colour GTK has computed for the plug. The style call allocates the colour, so it
    // is freed here; without one the result is transparent black, which matches none of the
    // expected values.
    const auto backgroundOf = [plug]
    {
        GdkRGBA* rgba = nullptr;
        gtk_style_context_get (gtk_widget_get_style_context (plug), GTK_STATE_FLAG_NORMAL, "background-color", &rgba, nullptr);
        const auto colour = rgba != nullptr ? juce::Colour::fromFloatRGBA ((float) rgba->red, (float) rgba->green, (float) rgba->blue,
                                                                         (float) rgba->alpha)
                                            : juce::Colour();
        if (rgba != nullptr)
            gdk_rgba_free (rgba);
        return colour.getARGB();
    };

    EXPECT_EQ (backgroundOf(), 0xff1a1a1au) << "the initial colour";

    // The colour is read back without running the loop in between, so the change has to take
    // effect inside the call.
    for (const auto colour : { 0xff203040u, 0xfffafafau })
    {
        view->setBackgroundColour (juce::Colour (colour));
        EXPECT_EQ (backgroundOf(), colour);
    }
}

} // namespace
