/*
 * Checks how one headless page object stands for several pages, each named by a tag such as
 * #editor, and keeps their calls, replies, lives, navigations and process failures apart. A call
 * line may name its origin; the call goes to the view created for that tag if there is one, and
 * otherwise to the main view. A page is alive until a line says it is not, and a reply is written
 * only if the life that made the call still goes on. The tests feed lines through Pages and
 * compare the recorded calls with the lines written out.
 */
#include "platform/webview/HeadlessPage.h"
#include "support/Waiting.h"

#include <juce_gui_basics/juce_gui_basics.h>
#include <gtest/gtest.h>

using ostrevane::platform::HeadlessPage;
using ostrevane::platform::WebView;
using ostrevane::test::pumpUntil;

namespace
{
    /** A loaded headless page whose output lines are recorded, and whose main view keeps
        the completions of the calls it receives (so a test answers them when it likes). */
    struct Pages
    {
        Pages()
            : page (-1, [this] (const std::string& line) { output.add (juce::String::fromUTF8 (line.c_str())); },
                    [] {}, [this] { ended = true; })
        {
            // Scheduled callbacks are dropped, so a wait for owed replies never runs out: if the
            // page ends, it is because nothing is owed any more.
            page.setSchedulerForTest ([] (int, std::function<void()>) {});
            mainView = page.create ({});
            mainView->setNativeFunction ([this] (const juce::Array<juce::var>& args, WebView::Completion done, const juce::String& origin)
            {
                // A call from #editor is recorded as "#editor:e"; the main page's call has an
                // empty origin and reads ":m".
                calls.add (origin + ":" + args[0].toString());
                owed.push_back (std::move (done));
            });
            mainView->loadPage ("index.html");
            EXPECT_TRUE (pumpUntil ([this] { return page.isTakingInput(); }));
        }

        void line (const juce::String& text)    { page.handleLine (text); }

        void answerAll()
        {
            // The list is emptied first, so no completion is called twice, and a call that came in
            // meanwhile would not change the vector being walked.
            auto answers = std::exchange (owed, {});
            // Answers are numbered from 0 within this batch, in the order of the calls.
            for (size_t i = 0; i < answers.size(); ++i)
                answers[i] (juce::var ("r" + juce::String ((int) i)));
        }

        juce::StringArray replies() const
        {
            juce::StringArray result;
            // Other output lines, such as navigations, are passed over.
            for (auto& l : output)
                if (auto parsed = juce::JSON::parse (l); parsed.hasProperty ("reply"))
                    result.add (parsed["reply"].toString());
            return result;
        }

        // What the page's callbacks and the view's function use is declared before page, so it
        // still exists while the view and the page are destroyed.
        juce::ScopedJuceInitialiser_GUI juce;
        juce::StringArray output, calls;
        std::vector<WebView::Completion> owed;
        bool ended = false;
        HeadlessPage page;
        std::unique_ptr<WebView> mainView;
    };

    const juce::String callE = R"({"call": "e", "origin": "#editor"})";
    const juce::String callMain = R"({"call": "m"})";
}

TEST (HeadlessSecondaryPages, ADeadPageCallsNothingAndReadsNoReplyOfItsEarlierLife)
{
    struct Case
    {
        const char* name;
        std::vector<juce::String> lines;   // handled in order; "answer" answers every owed call
        const char* calls;                 // what reached the native function
        const char* replies;               // what was written
    };

    // A dead page's call is dropped, not queued. A reply belongs to the life that asked: if the
    // page dies and comes back, the answer to the earlier call is not written, while a second
    // alive line for a living page starts no new life. On a line with both, the life is applied
    // before the call. An alive value of 0 is ignored, so the page stays alive and its call is
    // answered.
    const Case cases[] = {
        { "alive on first use",       { callE, "answer" },                                                   "#editor:e", "r0" },
        { "dead: not called",         { R"({"page": "#editor", "alive": false})", callE, "answer" },         "", "" },
        { "back: answered again",     { R"({"page": "#editor", "alive": false})", R"({"page": "#editor", "alive": true})", callE, "answer" },
                                                                                                             "#editor:e", "r0" },
        { "dies while owed",          { callE, R"({"page": "#editor", "alive": false})", "answer" },         "#editor:e", "" },
        { "owed across a new life",   { callE, R"({"page": "#editor", "alive": false})", R"({"page": "#editor", "alive": true})", "answer" },
                                                                                                             "#editor:e", "" },
        { "alive twice: same life",   { callE, R"({"page": "#editor", "alive": true})", "answer" },          "#editor:e", "r0" },
        { "other pages unaffected",   { R"({"page": "#editor", "alive": false})", callMain, R"({"call": "t", "origin": "#tool"})", "answer" },
                                                                                                             ":m #tool:t", "r0 r1" },
        { "life changes before calls on the same line",
                                      { R"({"page": "#editor", "alive": false, "call": "e", "origin": "#editor"})", "answer" }, "", "" },
        { "alive must be a boolean",  { R"({"page": "#editor", "alive": 0})", callE, "answer" },             "#editor:e", "r0" },
        { "the main page has no life of its own",
                                      { R"({"page": "", "alive": false})", callMain, "answer" },             ":m", "r0" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        Pages p;

        // The word "answer" is a step of the script and is not passed to the page.
        for (auto& l : c.lines)
            if (l == "answer")
                p.answerAll();
            else
                p.line (l);

        EXPECT_EQ (p.calls.joinIntoString (" "), c.calls);
        EXPECT_EQ (p.replies().joinIntoString (" "), c.replies);
    }
}

TEST (HeadlessSecondaryPages, ThePageOfAWindowWithItsOwnViewLivesTheSameWay)
{
    Pages p;
    auto editorView = p.page.create ("#editor");
    std::vector<WebView::Completion> owed;
    // These completions are kept apart from p.owed, so the test can tell which view took a call.
    editorView->setNativeFunction ([&owed] (const juce::Array<juce::var>&, WebView::Completion done, const juce::String&)
    {
        owed.push_back (std::move (done));
    });

    p.line (callE);
    ASSERT_EQ (owed.size(), 1u);
    EXPECT_TRUE (p.calls.isEmpty()) << "the window's own view takes its page's calls";

    p.line (R"({"page": "#editor", "alive": false})");
    EXPECT_FALSE (p.page.isPageAlive ("#editor"));
    p.line (callE);
    // The dead page's call is dropped for good: were it held back, it would show up as a second
    // call at the end of the test.
    EXPECT_EQ (owed.size(), 1u);

    // The completion can still be called after its page has died; it just writes nothing.
    owed.front() ("late");
    EXPECT_TRUE (p.replies().isEmpty());

    // The window goes; the page lives on, and its calls go through the main view again.
    editorView.reset();
    p.line (R"({"page": "#editor", "alive": true})");
    p.line (callE);
    EXPECT_EQ (p.calls.joinIntoString (" "), "#editor:e");
}

TEST (HeadlessSecondaryPages, TheEndOfInputDoesNotWaitForRepliesADeadPageWillNeverRead)
{
    Pages p;
    p.line (callE);
    p.line (R"({"page": "#editor", "alive": false})");
    // The one owed reply belongs to a dead page, so the end comes within this call, although the
    // fixture's scheduler would never let a wait run out.
    p.page.endOfInput();
    EXPECT_TRUE (p.ended);

    p.answerAll();
    EXPECT_TRUE (p.replies().isEmpty());
}

TEST (HeadlessSecondaryPages, NavigationsOfSecondaryViewsAreWrittenAsTheirAddresses)
{
    Pages p;
    auto editorView = p.page.create ("#editor");
    editorView->loadPage ("plugin-window.html?ostrevaneSurface=midi-editor&trackId=1");
    // This address already has its scheme and is written as it is; the relative one above gets the
    // app's scheme and host put in front.
    editorView->loadPage ("ostrevane://app/plugin-window.html?ostrevaneSurface=automation");

    juce::StringArray navigations;
    // The raw lines are kept, so the comparison also covers the order of the keys and the
    // unescaped ampersand.
    for (auto& l : p.output)
        if (auto parsed = juce::JSON::parse (l); parsed.hasProperty ("navigate"))
            navigations.add (l);

    // The main page's own load (in the fixture) is no navigation line.
    EXPECT_EQ (navigations.joinIntoString ("\n"),
               R"({"navigate":"ostrevane://app/plugin-window.html?ostrevaneSurface=midi-editor&trackId=1","window":"#editor"})" "\n"
               R"({"navigate":"ostrevane://app/plugin-window.html?ostrevaneSurface=automation","window":"#editor"})");
}

TEST (HeadlessSecondaryPages, AnEndedWebProcessIsReportedToTheViewThatShowsThePage)
{
    struct Case { const char* name; const char* line; const char* reported; };
    // Both key forms name the page whose process ended. The view of #other has no events set, and
    // #nobody has no view at all, so those two reports reach no one and must not go to the
    // editor's view instead.
    const Case cases[] = {
        { "pageEvent form",          R"({"pageEvent": "#editor", "terminated": "render_process_exited"})",       "render_process_exited" },
        { "page form",               R"({"page": "#editor", "terminated": "render_process_unresponsive"})",      "render_process_unresponsive" },
        { "another window's page",   R"({"page": "#other", "terminated": "render_process_exited"})",             "" },
        { "no window shows it",      R"({"pageEvent": "#nobody", "terminated": "render_process_exited"})",       "" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        Pages p;
        auto editorView = p.page.create ("#editor");
        auto otherView = p.page.create ("#other");   // shows a page, but listens to nothing
        juce::StringArray reported;

        WebView::Events events;
        events.webProcessTerminated = [&] (const juce::String& reason)
        {
            // Recorded before the reset, which deletes the view these events were given to.
            // Whatever raises the event cannot count on that view once the callback returns.
            reported.add (reason);
            editorView.reset();   // the owner may close its window from here
        };
        editorView->setEvents (std::move (events));

        p.line (c.line);
        EXPECT_EQ (reported.joinIntoString (" "), c.reported);

        // The page's life is its own: it still calls.
        p.line (R"({"call": "x", "origin": "#nobody"})");
        // No view was created for #nobody, so its call goes to the main view.
        EXPECT_TRUE (p.calls.contains ("#nobody:x"));
        // The end of the web process does not end the page's life; that takes an alive value of
        // false.
        EXPECT_TRUE (p.page.isPageAlive ("#editor"));
    }
}

TEST (HeadlessSecondaryPages, AWindowsOldViewGoingLastLeavesThePageToTheMainView)
{
    // A window reopened before its old self was deleted: two views of one tag.
    Pages p;
    auto older = p.page.create ("#editor");
    auto newer = p.page.create ("#editor");
    // The newer view goes first, so the older one is the last to leave the tag. With both gone,
    // the call must reach the main view and not a deleted one.
    newer.reset();
    older.reset();

    p.line (callE);
    EXPECT_EQ (p.calls.joinIntoString (" "), "#editor:e");
}
