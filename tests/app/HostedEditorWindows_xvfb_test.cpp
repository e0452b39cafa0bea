// Google Test comes before any header that brings in Xlib, whose macros (None, Bool,
// Status) would otherwise rewrite names inside it.
#include <gtest/gtest.h>

#include "app/MainWindow.h"
#include "engine/EngineManager.h"
#include "inserts/InsertManager.h"
#include "inserts/PluginEditorWindow.h"
#include "platform/GtkLibrary.h"
#include "midieditorwindow/PluginEditorFloatingWindow.h"
#include "support/ScratchFolder.h"
#include "support/TestPlugins.h"
#include "support/Waiting.h"
#include "support/platform/FakeWebView.h"

#include "te/Engine.h"
#include "te/hosting/ExternalPlugin.h"
#include "te/hosting/Lv2SuilEditor.h"
#include "te/plugins/PluginManager.h"
#include "support/platform/IgnoreXErrors.h"

#include <mutex>
#include <set>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gtk/gtk.h>

using namespace ostrevane;
using namespace ostrevane::test;
using ostrevane::inserts::InsertManager;

namespace
{
    /** A bare X server does not know every window property the program sets. */
    using ostrevane::test::IgnoreXErrors;

    juce::var params (const juce::String& text)   { return juce::JSON::parse (text); }

    /** GTK on the test's display, as a windowed start has it before JUCE starts. */
    struct GtkOnTheDisplay
    {
        GtkOnTheDisplay()
        {
            // As main() does: the functions the program calls lead to GTK once it is open.
            std::string reason;
            if (! ostrevane::platform::gtk::load (reason))
                ADD_FAILURE() << reason;

            gdk_set_allowed_backends ("x11");
            gtk_init_check (nullptr, nullptr);
        }
    };

    /** The window's title (_NET_WM_NAME) as the window manager reads it. */
    juce::String titleOf (Window window)
    {
        auto* d = XOpenDisplay (nullptr);
        if (d == nullptr)
            return {};

        juce::String title;
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty (d, window, XInternAtom (d, "_NET_WM_NAME", False), 0, 1024, False,
                                XInternAtom (d, "UTF8_STRING", False), &type, &format, &count, &after, &data) == Success
             && data != nullptr)
            title = juce::String::fromUTF8 ((const char*) data, (int) count);

        if (data != nullptr)
            XFree (data);
        XCloseDisplay (d);
        return title;
    }

    /** Asks the window to close as a window manager does (WM_DELETE_WINDOW). */
    void askToClose (Window window)
    {
        auto* d = XOpenDisplay (nullptr);
        if (d == nullptr)
            return;

        XEvent e {};
        e.xclient.type = ClientMessage;
        e.xclient.window = window;
        e.xclient.message_type = XInternAtom (d, "WM_PROTOCOLS", False);
        e.xclient.format = 32;
        e.xclient.data.l[0] = (long) XInternAtom (d, "WM_DELETE_WINDOW", False);
        e.xclient.data.l[1] = CurrentTime;
        XSendEvent (d, window, False, NoEventMask, &e);
        XCloseDisplay (d);
    }

    /** What the X server shows of a window: whether it is viewable at a size, how many of
        its descendants are viewable, and how many colours its pixels hold (at most 2). */
    struct OnScreen
    {
        bool viewable = false;
        int width = 0, height = 0, viewableDescendants = 0, colours = 0;

        /** Neither framed by a window manager nor covered by another top-level window (of
            a test running beside this one): its size and pixels are its own. */
        bool alone = false;

        static bool aloneOnScreen (::Display* d, Window window, const XWindowAttributes& a)
        {
            Window root = 0, parent = 0, *children = nullptr;
            unsigned n = 0;
            if (XQueryTree (d, window, &root, &parent, &children, &n) == 0)
                return false;
            if (children != nullptr)
                XFree (children);
            if (parent != root || XQueryTree (d, root, &root, &parent, &children, &n) == 0)
                return false;

            // The root's children run from the bottom of the stack to its top.
            const juce::Rectangle<int> mine (a.x, a.y, a.width, a.height);
            bool above = false, covered = false;
            for (unsigned i = 0; i < n && ! covered; ++i)
            {
                if (children[i] == window)
                {
                    above = true;
                    continue;
                }

                XWindowAttributes other {};
                if (above && XGetWindowAttributes (d, children[i], &other) != 0 && other.map_state == IsViewable)
                    covered = mine.intersects (juce::Rectangle<int> (other.x, other.y, other.width, other.height));
            }

            if (children != nullptr)
                XFree (children);
            return ! covered;
        }

        static void countViewable (::Display* d, Window w, int& count)
        {
            Window root = 0, parent = 0, *children = nullptr;
            unsigned n = 0;
            if (XQueryTree (d, w, &root, &parent, &children, &n) == 0)
                return;

            for (unsigned i = 0; i < n; ++i)
            {
                XWindowAttributes a {};
                if (XGetWindowAttributes (d, children[i], &a) != 0 && a.map_state == IsViewable && a.width > 0 && a.height > 0)
                    ++count;
                countViewable (d, children[i], count);
            }

            if (children != nullptr)
                XFree (children);
        }

        static OnScreen of (Window window)
        {
            OnScreen seen;
            auto* d = XOpenDisplay (nullptr);
            if (d == nullptr || window == 0)
                return seen;

            XWindowAttributes a {};
            if (XGetWindowAttributes (d, window, &a) != 0)
            {
                seen.viewable = a.map_state == IsViewable;
                seen.width = a.width;
                seen.height = a.height;
                seen.alone = aloneOnScreen (d, window, a);
                countViewable (d, window, seen.viewableDescendants);

                if (seen.viewable && a.width > 0 && a.height > 0)
                    if (auto* image = XGetImage (d, window, 0, 0, (unsigned) a.width, (unsigned) a.height, AllPlanes, ZPixmap))
                    {
                        std::set<unsigned long> colours;
                        for (int y = 0; y < a.height && colours.size() < 2; y += 2)
                            for (int x = 0; x < a.width && colours.size() < 2; x += 2)
                                colours.insert (XGetPixel (image, x, y));
                        seen.colours = (int) colours.size();
                        XDestroyImage (image);
                    }
            }

            XCloseDisplay (d);
            return seen;
        }

        juce::String describe() const
        {
            return juce::String (width) + "x" + juce::String (height) + (viewable ? " viewable, " : " not viewable, ")
                 + (alone ? "alone, " : "framed or covered, ")
                 + juce::String (viewableDescendants) + " viewable inside, " + juce::String (colours) + " colour(s)";
        }
    };

    /** Collects what the program logs through JUCE's logger. */
    /** The program's log lines. Any of its threads may log at any time, so the lines are
        kept under a lock, and the logger outlives the window whose threads log to it. */
    struct LogLines final : juce::Logger
    {
        LogLines()   { juce::Logger::setCurrentLogger (this); }
        ~LogLines() override   { juce::Logger::setCurrentLogger (nullptr); }

        void logMessage (const juce::String& line) override
        {
            const std::lock_guard<std::mutex> held (lock);
            lines.add (line);
        }

        juce::StringArray snapshot() const
        {
            const std::lock_guard<std::mutex> held (lock);
            return lines;
        }

        void clear()
        {
            const std::lock_guard<std::mutex> held (lock);
            lines.clear();
        }

    private:
        mutable std::mutex lock;
        juce::StringArray lines;
    };

    /** A desktop main window whose pages are fake web views; its plug-in windows are real
        windows on the X display and hosted editors embed in them for real. */
    struct HostedEditorWindowsOnX : ::testing::Test
    {
        HostedEditorWindowsOnX()
        {
            window = std::make_unique<MainWindow> ("Ostrevane Pro", false, &views);
            window->dispatchCommand ("app.frontendReady", params ("{}"), {});
            // A main window starts without a session; the test's track needs one.
            window->getWorkstation().getEngineManager().replaceWithEmptyEdit();
            window->getWorkstation().getEngineManager().createTrack ("audio", "A", 0, "1", {}, {}, 2);
            editorPlugin = addKnownPlugin (plugins(), editorPluginBundle());
        }

        ~HostedEditorWindowsOnX() override
        {
            window->getWorkstation().getInsertManager().closeAllEditorWindows();
            pumpUntil ([&] { return plugins().retiringEditors.getNumRetiring() == 0; });
            plugins().knownPluginList.clear();
            window.reset();
            pumpMessagesPostedSoFar();
        }

        te::PluginManager& plugins()    { return window->getWorkstation().getEngineManager().getEngine().getPluginManager(); }
        InsertManager& inserts()        { return window->getWorkstation().getInsertManager(); }

        /** Creates the insert with the editor plug-in in that shape, opens its window and
            has its page report ready and ask to be shown. */
        midieditorwindow::PluginEditorFloatingWindow* open (const juce::String& insertId, const juce::String& shape)
        {
            const auto created = inserts().createInsert ("1", editorPlugin->createIdentifierString(), -1, insertId, {}, {}, nullptr, {});
            EXPECT_FALSE (created.hasProperty ("creationError")) << juce::JSON::toString (created, true);
            auto* plugin = dynamic_cast<te::ExternalPlugin*> (inserts().findInsert (insertId));
            if (plugin == nullptr || plugin->getAudioPluginInstance() == nullptr)
                return nullptr;

            setTestPluginStateText (*plugin->getAudioPluginInstance(), shape);
            return openWindow (insertId);
        }

        /** Opens the insert's window and has its page report ready and ask to be shown. */
        midieditorwindow::PluginEditorFloatingWindow* openWindow (const juce::String& insertId)
        {
            window->dispatchCommand ("inserts.openEditor", params ("{\"insertId\": \"" + insertId + "\"}"), {});
            window->dispatchCommand ("pluginWindow.ready", params (R"({"contentWidth": 0, "contentHeight": 0})"), insertId);
            window->dispatchCommand ("pluginWindow.presentReady", params ("{}"), insertId);
            return dynamic_cast<midieditorwindow::PluginEditorFloatingWindow*> (inserts().findEditorWindow (insertId));
        }

        /** The installed LV2 plug-in with this URI, loaded as the insert `insertId`; null
            when it is not installed (and a failure when it is but does not load). */
        te::ExternalPlugin* insertLv2 (const char* uri, const juce::String& insertId)
        {
            juce::OwnedArray<juce::PluginDescription> found;
            for (auto* f : plugins().pluginFormatManager.getFormats())
                if (f->getName() == "LV2")
                    f->findAllTypesForFile (found, uri);
            if (found.isEmpty())
                return nullptr;

            plugins().knownPluginList.addType (*found.getFirst());
            inserts().createInsert ("1", found.getFirst()->createIdentifierString(), -1, insertId, {}, {}, nullptr, {});
            auto* plugin = dynamic_cast<te::ExternalPlugin*> (inserts().findInsert (insertId));
            if (plugin == nullptr)
            {
                ADD_FAILURE() << uri << " was not inserted";
                return nullptr;
            }

            pumpUntil ([&] { return plugin->isInstanceLoaded() || ! plugin->isInstanceCreationPending(); });
            EXPECT_TRUE (plugin->isInstanceLoaded()) << uri << ": " << plugin->getLoadError();
            return plugin->isInstanceLoaded() ? plugin : nullptr;
        }

        static juce::String describe (const midieditorwindow::PluginEditorFloatingWindow& w)
        {
            return juce::String (w.getWidth()) + "x" + juce::String (w.getHeight()) + " " + w.status + " " + w.message;
        }

        GtkOnTheDisplay gtk;
        IgnoreXErrors ignoreXErrors;
        ScopedScratchHome home;
        juce::ScopedJuceInitialiser_GUI gui;
        FakeWebViewFactory views;
        LogLines log;
        std::unique_ptr<MainWindow> window;
        std::optional<juce::PluginDescription> editorPlugin;
    };
} // namespace

// The content is the editor plus 24 x 100 for the page, and never smaller than 344 x 280.
TEST_F (HostedEditorWindowsOnX, TheWindowTakesItsEditorsSizeWithRoomForThePage)
{
    ASSERT_TRUE (editorPlugin.has_value());

    struct Case { const char* shape; int width, height; };
    const Case cases[] = {
        { "300x150", 344, 280 },
        { "320x180", 344, 280 },
        { "321x181", 321 + 24, 181 + 100 },
        { "800x600", 800 + 24, 600 + 100 },
    };

    int n = 0;
    for (const auto& c : cases)
    {
        const auto id = "e" + juce::String (++n);
        auto* w = open (id, c.shape);
        ASSERT_NE (w, nullptr) << c.shape;
        ASSERT_TRUE (pumpUntil ([&] { return w->hasNativeEditor() && w->getWidth() == c.width && w->getHeight() == c.height; }))
            << c.shape << ": " << describe (*w);
        EXPECT_EQ (w->status, "ready") << c.shape;
        ASSERT_TRUE (pumpUntil ([&] { return w->isOnDesktop() && w->isShowing() && w->getAlpha() >= 1.0f; })) << c.shape;
        inserts().closeEditorWindow (id);
        EXPECT_EQ (inserts().findEditorWindow (id), nullptr);
    }
}

// The window of a fixed editor that was just scaled closes at once: its editor has a
// ConfigureNotify answer queued when it closes, and must still be there when it runs.
TEST_F (HostedEditorWindowsOnX, AFixedEditorTooLargeForTheWorkAreaIsAskedToScale)
{
    ASSERT_TRUE (editorPlugin.has_value());

    // The second one would need less than a quarter: the request stops at 0.25.
    struct Case { const char* shape; int width, height; };
    const Case cases[] = { { "3000x2000 fixed", 3000, 2000 }, { "9000x6000 fixed", 9000, 6000 } };

    int n = 0;
    for (const auto& c : cases)
    {
        log.clear();
        const auto id = "big" + juce::String (++n);
        auto* w = open (id, c.shape);
        ASSERT_NE (w, nullptr) << c.shape;
        ASSERT_TRUE (pumpUntil ([&] { return w->hasNativeEditor(); })) << c.shape << ": " << describe (*w);
        EXPECT_FALSE (w->isEditorResizable()) << c.shape;

        const auto area = juce::Desktop::getInstance().getDisplays().getDisplayForRect (w->getScreenBounds())->userArea;
        const auto scale = midieditorwindow::editorScaleForWorkArea (area.getWidth() - 24, area.getHeight() - 100, c.width, c.height);
        const auto expected = "[InsertManager] plug-in window: editor " + juce::String (c.width) + "x" + juce::String (c.height)
                              + " is too large for the work area; asking host scale " + juce::String (scale);
        ASSERT_TRUE (pumpUntil ([&] { return log.snapshot().contains (expected); })) << c.shape << "\n" << log.snapshot().joinIntoString ("\n");

        if (n == 2)
        {
            EXPECT_EQ (scale, 0.25);
        }

        // Asked once, not again at every later fit.
        pumpMessagesPostedSoFar();
        int asked = 0;
        for (const auto& line : log.snapshot())
            asked += line.contains ("asking host scale") ? 1 : 0;
        EXPECT_EQ (asked, 1) << c.shape;
        inserts().closeEditorWindow (id);
        EXPECT_EQ (plugins().retiringEditors.getNumRetiring(), 1) << c.shape;
        ASSERT_TRUE (pumpUntil ([&] { return plugins().retiringEditors.getNumRetiring() == 0; })) << c.shape;
    }
}

// The editor plug-in's own failures as they reach the window through the real VST3 wrapper.
TEST_F (HostedEditorWindowsOnX, AnEditorThatFailsOrThrowsInsideTheWrapperEndsAsTheWindowSays)
{
    ASSERT_TRUE (editorPlugin.has_value());

    struct Case { const char* shape; bool nativeEditor; const char* status; const char* message; };
    const Case cases[] = {
        { "throw", false, "error", "The plugin editor could not be opened." },
        { "fail",  true,  "ready", "" },
    };

    int n = 0;
    for (const auto& c : cases)
    {
        const auto id = "f" + juce::String (++n);
        auto* w = open (id, c.shape);
        ASSERT_NE (w, nullptr) << c.shape;
        ASSERT_TRUE (pumpUntil ([&] { return w->status != "loading"; })) << c.shape << ": " << describe (*w);
        EXPECT_EQ (w->hasNativeEditor(), c.nativeEditor) << c.shape << ": " << describe (*w);
        EXPECT_EQ (w->status, c.status) << c.shape << ": " << describe (*w);
        EXPECT_EQ (w->message, c.message) << c.shape;
        EXPECT_NE (inserts().findInsert (id), nullptr) << c.shape;
        inserts().closeEditorWindow (id);
    }
}

// Debian's x42 and mda plug-ins, as users open them: an x42 editor shows the plug-in's
// own UI through suil (a viewable window of the UI's size holding the UI's windows,
// drawn, not one flat colour) and the program lives through its idle ticks; an mda
// plug-in, which has no UI of its own, shows the generic editor. The OpenGL UIs once
// corrupted the heap in their first frames: the window is closed only after they drew.
TEST_F (HostedEditorWindowsOnX, InstalledLv2EditorsShowTheirUiOrTheGenericEditor)
{
    ASSERT_TRUE (te::Lv2SuilEditor::canShowUis()) << "suil (libsuil-0-0) is not installed";

    struct Case { const char* uri; bool ownUi; };
    const Case cases[] = {
        { "http://gareus.org/oss/lv2/fil4#stereo", true },
        { "http://gareus.org/oss/lv2/dpl#stereo", true },
        { "http://gareus.org/oss/lv2/tuna#one", true },
        { "http://gareus.org/oss/lv2/phaserotate#stereo", true },
        // The meters' own UIs are external-UI widgets, which suil does not wrap: they
        // get the generic editor, as in other LV2 hosts.
        { "http://gareus.org/oss/lv2/meters#EBUr128", false },
        { "http://gareus.org/oss/lv2/meters#K20stereo", false },
        { "http://drobilla.net/plugins/mda/Delay", false },
        { "http://drobilla.net/plugins/mda/Overdrive", false },
    };
    int opened = 0;

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.uri);
        const auto id = "lv2" + juce::String (opened + 1);
        auto* plugin = insertLv2 (c.uri, id);
        if (plugin == nullptr)
            continue;   // that package is not installed

        ++opened;
        log.clear();
        auto* w = openWindow (id);
        ASSERT_NE (w, nullptr);
        ASSERT_TRUE (pumpUntil ([&] { return w->status != "loading"; })) << describe (*w);
        EXPECT_EQ (w->status, "ready") << describe (*w);
        ASSERT_TRUE (w->hasNativeEditor()) << describe (*w);

        auto* own = dynamic_cast<te::Lv2SuilEditor*> (w->getNativeEditor());
        const auto lines = [&] { return log.snapshot().joinIntoString ("\n"); };
        EXPECT_EQ (own != nullptr, c.ownUi) << lines();
        EXPECT_FALSE (lines().contains ("did not start")) << lines();

        if (own == nullptr)
        {
            EXPECT_NE (dynamic_cast<juce::GenericAudioProcessorEditor*> (w->getNativeEditor()), nullptr);
            ASSERT_TRUE (pumpUntil ([&] { return w->isShowing() && w->getAlpha() >= 1.0f; })) << describe (*w);
            inserts().closeEditorWindow (id);
            EXPECT_EQ (inserts().findEditorWindow (id), nullptr);
            continue;
        }

        // The UI's own window is the insert's window, titled as the page would title it;
        // the page's window stays hidden behind it. On its own on the display it has the
        // UI's size and shows what the UI drew; a window manager or a window of another
        // test running beside this one may frame or cover it.
        OnScreen seen;
        const bool drawn = pumpUntil ([&]
        {
            seen = OnScreen::of (own->getUiWindowId());
            return seen.viewable && seen.width > 0 && seen.height > 0 && seen.viewableDescendants >= 2
                && (! seen.alone || (seen.colours >= 2 && seen.width == own->getWidth() && seen.height == own->getHeight()));
        });
        EXPECT_TRUE (drawn) << seen.describe() << " for an editor of " << own->getWidth() << "x" << own->getHeight();
        EXPECT_GT (own->getWidth(), 0);
        EXPECT_GT (own->getHeight(), 0);
        EXPECT_FALSE (w->isShowing());
        EXPECT_EQ (titleOf (own->getUiWindowId()), w->getName());

        // Drawn, it runs on its idle ticks: sixty more turns of the loop. Opening the
        // editor again brings the same window forward.
        int turns = 0;
        pumpUntil ([&] { return ++turns >= 60; });
        const auto uiWindow = own->getUiWindowId();
        window->dispatchCommand ("inserts.openEditor", params ("{\"insertId\": \"" + id + "\"}"), {});
        EXPECT_EQ (inserts().findEditorWindow (id), w);
        EXPECT_EQ (own->getUiWindowId(), uiWindow);
        EXPECT_TRUE (OnScreen::of (uiWindow).viewable);

        // Closed as a window manager closes it: the insert's window goes, and the UI's.
        askToClose (uiWindow);
        EXPECT_TRUE (pumpUntil ([&] { return inserts().findEditorWindow (id) == nullptr; }));
        EXPECT_TRUE (pumpUntil ([&] { return ! OnScreen::of (uiWindow).viewable; }));
    }

    if (opened == 0)
        GTEST_SKIP() << "neither x42-plugins nor mda-lv2 is installed";
}

namespace
{
    /** suil looks for its toolkit modules in SUIL_MODULE_DIR: an empty folder there is a
        suil installed without them, and every UI it would wrap fails to start. Set before
        the fixture's threads start. */
    struct WithoutSuilModules
    {
        WithoutSuilModules()
        {
            const auto previous = std::getenv ("SUIL_MODULE_DIR");
            saved = previous != nullptr ? std::optional<std::string> (previous) : std::nullopt;
            ::setenv ("SUIL_MODULE_DIR", folder.root.getFullPathName().toRawUTF8(), 1);
        }

        ~WithoutSuilModules()
        {
            if (saved.has_value())
                ::setenv ("SUIL_MODULE_DIR", saved->c_str(), 1);
            else
                ::unsetenv ("SUIL_MODULE_DIR");
        }

        ScratchFolder folder;
        std::optional<std::string> saved;
    };

    struct HostedEditorWindowsWithoutSuilModules : WithoutSuilModules, HostedEditorWindowsOnX {};
} // namespace

// A UI that does not start is never called again: the window shows the generic editor,
// says why in the log, and the program lives on through further turns of its loop.
TEST_F (HostedEditorWindowsWithoutSuilModules, AUiThatDoesNotStartLeavesTheGenericEditorWithTheReasonLogged)
{
    auto* plugin = insertLv2 ("http://gareus.org/oss/lv2/tuna#one", "tuner");
    if (plugin == nullptr)
        GTEST_SKIP() << "x42-plugins is not installed";

    auto* w = openWindow ("tuner");
    ASSERT_NE (w, nullptr);
    ASSERT_TRUE (pumpUntil ([&] { return w->status != "loading"; })) << describe (*w);

    EXPECT_EQ (w->status, "ready") << describe (*w);
    EXPECT_NE (dynamic_cast<juce::GenericAudioProcessorEditor*> (w->getNativeEditor()), nullptr);
    EXPECT_TRUE (pumpUntil ([&] { return w->isShowing() && w->getAlpha() >= 1.0f; })) << describe (*w);

    const auto expected = "[InsertManager] The editor of " + plugin->getName()
                        + " did not start (its LV2 UI could not be instantiated); showing the generic editor";
    EXPECT_TRUE (log.snapshot().contains (expected)) << log.snapshot().joinIntoString ("\n");

    int turns = 0;
    pumpUntil ([&] { return ++turns >= 60; });
    EXPECT_EQ (inserts().findEditorWindow ("tuner"), w);
    inserts().closeEditorWindow ("tuner");
    EXPECT_EQ (inserts().findEditorWindow ("tuner"), nullptr);
}
