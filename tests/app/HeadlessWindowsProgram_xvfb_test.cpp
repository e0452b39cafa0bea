#include "support/HeadlessPageProgram.h"
#include "support/RunningProgram.h"
#include "support/platform/IgnoreXErrors.h"
#include "support/PrivateRuntimeFolder.h"

#include <gtest/gtest.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

using namespace ostrevane::test;

namespace
{
    /** The viewable windows below `window` (at any depth) whose name contains `name`. */
    int countViewableWindowsNamedBelow (::Display* display, ::Window window, const char* name)
    {
        ::Window root = 0, parent = 0, *children = nullptr;
        unsigned int numChildren = 0;
        int found = 0;

        if (XQueryTree (display, window, &root, &parent, &children, &numChildren) == 0)
            return 0;

        for (unsigned int i = 0; i < numChildren; ++i)
        {
            XWindowAttributes attributes {};
            XTextProperty text {};

            if (XGetWindowAttributes (display, children[i], &attributes) != 0 && attributes.map_state == IsViewable)
            {
                if (XGetWMName (display, children[i], &text) != 0 && text.value != nullptr)
                    found += juce::String (reinterpret_cast<const char*> (text.value), (size_t) text.nitems).contains (name) ? 1 : 0;

                found += countViewableWindowsNamedBelow (display, children[i], name);
            }

            if (text.value != nullptr)
                XFree (text.value);
        }

        if (children != nullptr)
            XFree (children);

        return found;
    }

    /** The viewable top-level windows of the display whose name contains `name`. */
    int countViewableWindowsNamed (const char* name)
    {
        auto* display = XOpenDisplay (nullptr);
        if (display == nullptr)
            return -1;

        ::Window root = 0, parent = 0, *children = nullptr;
        unsigned int numChildren = 0;
        int found = 0;

        if (XQueryTree (display, DefaultRootWindow (display), &root, &parent, &children, &numChildren) != 0)
        {
            for (unsigned int i = 0; i < numChildren; ++i)
            {
                XWindowAttributes attributes {};
                XTextProperty text {};

                // The name's bytes: an ASCII name reads the same in every encoding.
                if (XGetWindowAttributes (display, children[i], &attributes) != 0 && attributes.map_state == IsViewable
                    && XGetWMName (display, children[i], &text) != 0 && text.value != nullptr)
                    found += juce::String (reinterpret_cast<const char*> (text.value), (size_t) text.nitems).contains (name) ? 1 : 0;

                if (text.value != nullptr)
                    XFree (text.value);
            }

            if (children != nullptr)
                XFree (children);
        }

        XCloseDisplay (display);
        return found;
    }
} // namespace

// On a display, "--headless-windows" keeps the JSON-lines page while a plug-in window is a
// real window: the page's calls are answered, the window's lines are written, and the
// window is on the display once its page has asked to be shown.
TEST (HeadlessWindowsProgram, APluginWindowIsARealWindowDrivenByTheJsonLinesPage)
{
    ScopedScratchHome home;
    const auto environment = environmentWithPrivateRuntime (home);
    RunningProgram program (workstationExecutable(), { "--headless-windows" }, environment);
    ASSERT_TRUE (program.started());

    const auto call = [&] (const juce::String& method, const juce::String& id, const juce::String& params)
    {
        auto* line = new juce::DynamicObject();
        line->setProperty ("call", R"({"method":")" + method + R"(","id":")" + id + R"(","params":)" + params + "}");
        program.writeLine (juce::JSON::toString (juce::var (line), true));
    };

    const auto callFrom = [&] (const juce::String& origin, const juce::String& method, const juce::String& params)
    {
        auto* line = new juce::DynamicObject();
        line->setProperty ("call", R"({"method":")" + method + R"(","id":"w","params":)" + params + "}");
        line->setProperty ("origin", origin);
        program.writeLine (juce::JSON::toString (juce::var (line), true));
    };

    // The first complete line that matches (void after a generous time-out).
    const auto waitForLine = [&] (const std::function<bool (const juce::var&)>& matches)
    {
        const auto deadline = juce::Time::getMillisecondCounterHiRes() + 60000.0;

        for (;;)
        {
            for (auto& text : juce::StringArray::fromLines (program.output().upToLastOccurrenceOf ("\n", false, false)))
                if (text.startsWithChar ('{'))
                    if (auto line = juce::JSON::parse (text); matches (line))
                        return line;

            if (juce::Time::getMillisecondCounterHiRes() > deadline)
                return juce::var();

            program.readMore (10);
        }
    };

    const auto result = [&] (const juce::String& id)
    {
        const auto line = waitForLine ([&id] (const juce::var& l)
        {
            return l.hasProperty ("reply") && juce::JSON::parse (l["reply"].toString())["id"].toString() == id;
        });
        return juce::JSON::parse (line["reply"].toString())["result"];
    };

    call ("app.frontendReady", "ready", "{}");
    call ("app.enterDaw", "daw", "{}");
    ASSERT_TRUE (result ("daw").isBool()) << program.output();

    call ("tracks.create", "track", R"({"id": "1700000000001"})");
    ASSERT_FALSE (result ("track").isVoid()) << program.output();
    call ("inserts.create", "insert", R"({"trackId": "1700000000001", "pluginType": "EQ", "insertId": "eq-1"})");
    ASSERT_FALSE (waitForLine ([] (const juce::var& l)
    {
        return juce::JSON::parse (l["event"].toString())["event"].toString() == "insertCreationSucceeded";
    }).isVoid()) << program.output();

    call ("inserts.openEditor", "open", R"({"insertId": "eq-1"})");
    EXPECT_EQ (juce::JSON::toString (result ("open"), true), R"({"opened": true})") << program.output();
    ASSERT_FALSE (waitForLine ([] (const juce::var& l) { return l["floatingWindow"] == "eq-1" && l["state"] == "opened"; }).isVoid());

    callFrom ("eq-1", "pluginWindow.ready", R"({"contentWidth": 0, "contentHeight": 0})");
    callFrom ("eq-1", "pluginWindow.presentReady", "{}");
    ASSERT_FALSE (waitForLine ([] (const juce::var& l) { return l["floatingWindow"] == "eq-1" && l["state"] == "presented"; }).isVoid())
        << program.output();

    // The window itself is on the display.
    const auto deadline = juce::Time::getMillisecondCounterHiRes() + 60000.0;
    while (countViewableWindowsNamed ("EQ") < 1 && juce::Time::getMillisecondCounterHiRes() < deadline)
        program.readMore (20);
    EXPECT_EQ (countViewableWindowsNamed ("EQ"), 1);

    program.closeInput();
    EXPECT_EQ (program.waitForExit (60000), 0) << program.output();
}

// The x42 plug-ins' own UIs (the tuner's OpenGL one among them) in the program itself:
// each shows in a window of its own named as the insert, the program answers its page
// while they run, closing them takes their windows off the display, and the program
// then ends with 0.
TEST (HeadlessWindowsProgram, AnLv2PluginsOwnUiShowsClosesAndTheProgramEndsCleanly)
{
    // The program's windows come and go while the display is read.
    IgnoreXErrors ignoreXErrors;
    HeadlessPageProgram app;
    app.start ({}, true);
    ASSERT_TRUE (app.program->started());

    // Anywhere on the display: a window manager of another test may have framed it.
    const auto shown = [] (const juce::String& name)
    {
        auto* display = XOpenDisplay (nullptr);
        const bool found = display != nullptr && countViewableWindowsNamedBelow (display, DefaultRootWindow (display), name.toRawUTF8()) > 0;
        if (display != nullptr)
            XCloseDisplay (display);
        return found;
    };

    const auto waitForWindows = [&] (const juce::String& name, bool wanted)
    {
        const auto deadline = juce::Time::getMillisecondCounterHiRes() + 60000.0;
        while (shown (name) != wanted && juce::Time::getMillisecondCounterHiRes() < deadline)
            app.program->readMore (20);
        return shown (name) == wanted;
    };

    app.call ("app.frontendReady", "ready");
    app.call ("app.enterDaw", "daw");
    ASSERT_TRUE (app.result ("daw").isBool()) << app.program->output();

    // The page's scan (LV2 among its formats); the start-up scan ends first.
    app.call ("plugins.scan", "scan");
    ASSERT_FALSE (app.waitForLine ([] (const juce::var& l)
    {
        const auto e = juce::JSON::parse (l["event"].toString());
        return e["event"].toString() == "pluginScanComplete" && e["data"].isObject();
    }).isVoid()) << app.program->output();
    app.call ("plugins.getScanned", "scanned");
    const auto scanned = app.result ("scanned");

    app.call ("tracks.create", "track", R"({"id": "1700000000001"})");
    ASSERT_FALSE (app.result ("track").isVoid()) << app.program->output();

    int opened = 0;
    for (const auto* uri : { "http://gareus.org/oss/lv2/tuna#one", "http://gareus.org/oss/lv2/fil4#stereo" })
    {
        SCOPED_TRACE (uri);
        juce::var entry;
        for (int i = 0; i < scanned.size(); ++i)
            if (scanned[i]["format"] == "LV2" && scanned[i]["filePath"] == uri)
                entry = scanned[i];
        if (entry.isVoid())
            continue;   // x42-plugins is not installed

        const auto id = "x42-" + juce::String (++opened);
        const auto name = entry["name"].toString();
        app.call ("inserts.create", "c" + id, R"({"trackId": "1700000000001", "pluginType": )" + juce::JSON::toString (entry["pluginId"])
                                                  + R"(, "insertId": ")" + id + "\"}");
        ASSERT_FALSE (app.waitForLine ([&] (const juce::var& l)
        {
            const auto e = juce::JSON::parse (l["event"].toString());
            return e["event"].toString() == "insertCreationSucceeded" && e["data"]["insertId"] == id;
        }).isVoid()) << app.program->output();

        app.call ("inserts.openEditor", "o" + id, R"({"insertId": ")" + id + "\"}");
        EXPECT_EQ (juce::JSON::toString (app.result ("o" + id), true), R"({"opened": true})") << app.program->output();
        app.callFrom (id, "pluginWindow.ready", R"({"contentWidth": 0, "contentHeight": 0})");
        app.callFrom (id, "pluginWindow.presentReady");
        EXPECT_TRUE (waitForWindows (name, true)) << name << "\n" << app.program->output();

        // Alive while the UI runs: the page is still answered.
        app.call ("transport.getState", "t" + id);
        EXPECT_TRUE (app.result ("t" + id).isObject()) << app.program->output();

        app.callFrom (id, "pluginWindow.close");
        EXPECT_TRUE (waitForWindows (name, false)) << name;
        EXPECT_FALSE (app.program->output().contains ("did not start")) << app.program->output();
    }

    // The page goes (its input ends), and the program with it.
    app.program->closeInput();
    EXPECT_EQ (app.program->waitForExit (60000), 0) << app.program->output();

    if (opened == 0)
        GTEST_SKIP() << "x42-plugins is not installed";
}
