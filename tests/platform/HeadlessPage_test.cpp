/*
 * Checks a page that takes its input as JSON lines: which lines wait for it to load, what ends it,
 * and how replies still owed delay that end. Lines go straight in through handleLine() and
 * endOfInput(), and the page's callbacks are recorded in one list, so the order of calls, replies
 * and the end is compared as a string. Calls are delivered only after loadPage() and some pumping
 * of messages have made isTakingInput() true. The last test covers the splitter that cuts raw
 * bytes into lines.
 */
#include "platform/webview/HeadlessPage.h"
#include "platform/webview/LineSplitter.h"
#include "support/Waiting.h"

#include <juce_gui_basics/juce_gui_basics.h>
#include <gtest/gtest.h>

#include <algorithm>

using ostrevane::platform::HeadlessPage;
using ostrevane::platform::LineSplitter;
using ostrevane::platform::WebView;
using ostrevane::test::pumpUntil;

namespace
{
    /** A headless page with its main view, recording what the page does in one list:
        "call:<text>", "quit", "ended". */
    struct PageUnderTest
    {
        // The -1 stands where an input descriptor would go, so the tests hand the lines in
        // themselves. What the page writes is dropped here.
        PageUnderTest()
            : page (-1, [] (const std::string&) {},
                    [this] { happened.add ("quit"); },
                    [this] { happened.add ("ended"); })
        {
            mainView = page.create ({});
            mainView->setNativeFunction ([this] (const juce::Array<juce::var>& args, WebView::Completion done, const juce::String&)
            {
                happened.add ("call:" + args[0].toString());
                // Answered at once, so no reply is owed when the input ends and the end need not
                // wait.
                done ("ok");
            });
        }

        void line (const juce::String& text)    { page.handleLine (text); }
        void endOfInput()                       { page.endOfInput(); }

        /** The main page is told to load, and has loaded. */
        void load()
        {
            mainView->loadPage ({});
            // Loading finishes through the message loop, so that has to be pumped. A failed ASSERT
            // leaves only load(), and the calling test goes on.
            ASSERT_TRUE (pumpUntil ([this] { return page.isTakingInput(); }));
        }

        static juce::String callLine (const juce::String& text)
        {
            // The text goes into the JSON unescaped, so it must not hold quotes or backslashes.
            return R"({"call": ")" + text + R"("})";
        }

        juce::ScopedJuceInitialiser_GUI juce;
        // Declared before page, whose callbacks write to it, while mainView comes after page: the
        // view is deleted first and the list outlives both.
        juce::StringArray happened;
        HeadlessPage page;
        std::unique_ptr<WebView> mainView;
    };
}

TEST (HeadlessPage, LinesWaitForTheMainPageToLoadAndArriveInOrder)
{
    PageUnderTest p;

    for (int i = 0; i < 3; ++i)
        p.line (PageUnderTest::callLine (juce::String (i)));
    p.line (R"({"quit": true})");
    p.endOfInput();

    // A page that has not loaded cannot call: nothing is delivered yet, not even the
    // quit and the end of input, which come after the calls.
    EXPECT_TRUE (p.happened.isEmpty()) << p.happened.joinIntoString (" ");

    p.load();
    EXPECT_EQ (p.happened.joinIntoString (" "), "call:0 call:1 call:2 quit ended");

    p.line (PageUnderTest::callLine ("after"));
    // Once loaded, a line is delivered within handleLine(), without pumping, and a call is still
    // taken after the end was reported.
    EXPECT_EQ (p.happened.joinIntoString (" "), "call:0 call:1 call:2 quit ended call:after");
}

TEST (HeadlessPage, AQuitWithNothingAheadOfItActsBeforeThePageLoads)
{
    struct Case { const char* name; std::function<void (PageUnderTest&)> input; const char* before; };
    // A quit or the end of input waits only behind calls that came before it. In the last case the
    // call and the quit share one line, and the call counts as ahead of the quit, so nothing
    // happens yet.
    const Case cases[] = {
        { "quit line",    [] (PageUnderTest& p) { p.line (R"({"quit": true})"); },                        "quit" },
        { "end of input", [] (PageUnderTest& p) { p.endOfInput(); },                                      "ended" },
        { "behind a call", [] (PageUnderTest& p) { p.line (PageUnderTest::callLine ("x")); p.endOfInput(); }, "" },
        { "with a call",  [] (PageUnderTest& p) { p.line (R"({"call": "x", "quit": true})"); },            "" },
    };

    for (auto& c : cases)
    {
        PageUnderTest p;
        c.input (p);
        EXPECT_EQ (p.happened.joinIntoString (" "), c.before) << c.name;
    }
}

TEST (HeadlessPage, OnlyATrueQuitValueQuits)
{
    struct Case { const char* line; bool quits; };
    // The value is judged by its truth and not by its type: the number 1 quits like true, while 0
    // and null count as false. The presence of the key is not enough.
    const Case cases[] = {
        { R"({"quit": true})",  true },
        { R"({"quit": false})", false },
        { R"({"quit": null})",  false },
        { R"({"quit": 0})",     false },
        { R"({"quit": 1})",     true },
    };

    for (auto& c : cases)
    {
        PageUnderTest p;
        p.load();
        p.line (c.line);
        EXPECT_EQ (p.happened.contains ("quit"), c.quits) << c.line;
    }
}

TEST (HeadlessPage, TheEndOfTheInputIsNotTheCloseButton)
{
    // Without its own callback the end of the input still quits through onQuit.
    juce::ScopedJuceInitialiser_GUI juce;
    int quits = 0;
    HeadlessPage page (-1, [] (const std::string&) {}, [&quits] { ++quits; });
    auto view = page.create ({});
    page.endOfInput();
    EXPECT_EQ (quits, 1);

    PageUnderTest p;
    p.load();
    p.endOfInput();
    // With a callback of its own, the end of input does not run onQuit as well.
    EXPECT_EQ (p.happened.joinIntoString (" "), "ended");
}

TEST (HeadlessPage, AtTheEndOfInputOwedRepliesAreWrittenBeforeTheQuitAndTheWaitIsBounded)
{
    // Two calls are owed when the input ends. The page's native function keeps their
    // answers; each case gives some of them, then lets the wait's bound pass (the test
    // holds the page's timer, so nothing here waits on the clock).
    struct Case
    {
        const char* name;
        // Indexes into owed, in the order in which the answers are given.
        std::vector<int> answeredBeforeBound;
        bool boundPasses;
        // The record after those answers and, where boundPasses is set, after the bound, but
        // before the late replies.
        const char* expected;
    };

    const Case cases[] = {
        { "both answered",             { 0, 1 }, false, "reply:0 reply:1 ended" },
        { "answered in reverse order", { 1, 0 }, false, "reply:1 reply:0 ended" },
        { "both answered, then bound", { 0, 1 }, true,  "reply:0 reply:1 ended" },
        { "one never answered",        { 0 },    true,  "reply:0 ended" },
        { "none answered",             {},       true,  "ended" },
        { "none answered, no bound",   {},       false, "" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        juce::ScopedJuceInitialiser_GUI juce;
        juce::StringArray happened;

        HeadlessPage page (-1,
                           [&happened] (const std::string& line)
                           {
                               const auto parsed = juce::JSON::parse (juce::String (line));
                               happened.add ("reply:" + parsed["reply"].toString());
                           },
                           [&happened] { happened.add ("quit"); },
                           [&happened] { happened.add ("ended"); });

        std::vector<std::pair<int, std::function<void()>>> scheduled;
        // Has to be in place before endOfInput(), which schedules the wait. The callback is kept
        // and runs only when the test calls it.
        page.setSchedulerForTest ([&scheduled] (int delayMs, std::function<void()> callback)
        {
            scheduled.emplace_back (delayMs, std::move (callback));
        });

        std::vector<WebView::Completion> owed;
        auto view = page.create ({});
        view->setNativeFunction ([&owed] (const juce::Array<juce::var>&, WebView::Completion done, const juce::String&)
        {
            owed.push_back (std::move (done));
        });
        view->loadPage ({});
        ASSERT_TRUE (pumpUntil ([&page] { return page.isTakingInput(); }));

        page.handleLine (R"({"call": "0"})");
        page.handleLine (R"({"call": "1"})");
        ASSERT_EQ (owed.size(), 2u);

        page.endOfInput();
        EXPECT_TRUE (happened.isEmpty()) << "the page went with replies owed: " << happened.joinIntoString (" ");

        // One wait, as long as the bound.
        ASSERT_EQ (scheduled.size(), 1u);
        EXPECT_EQ (scheduled.front().first, HeadlessPage::replyWaitAtInputEndMs);

        // Each answer carries its own index, so the record shows that replies are written in the
        // order they are given: answering 1 and then 0 yields reply:1 reply:0. The last owed
        // answer brings the end without the bound.
        for (auto index : c.answeredBeforeBound)
            owed[(size_t) index] (juce::var (juce::String (index)));

        // Where both were answered the page has already ended, so the bound must find nothing left
        // to do.
        if (c.boundPasses)
            scheduled.front().second();

        EXPECT_EQ (happened.joinIntoString (" "), c.expected);

        // What comes later (a late reply, the bound passing) changes nothing: the page goes once.
        for (size_t i = 0; i < owed.size(); ++i)
            if (std::find (c.answeredBeforeBound.begin(), c.answeredBeforeBound.end(), (int) i) == c.answeredBeforeBound.end())
                owed[i] (juce::var ("late"));

        // The bound passes here for the cases that skipped it above. With none answered, the two
        // late replies have just ended the page, and this call must not end it a second time.
        if (! c.boundPasses)
            scheduled.front().second();

        EXPECT_EQ (std::count (happened.begin(), happened.end(), juce::String ("ended")), 1) << happened.joinIntoString (" ");
        EXPECT_FALSE (happened.contains ("quit"));
    }
}

TEST (LineSplitter, CutsPiecesIntoLines)
{
    struct Case { std::vector<std::string> pieces; std::vector<std::string> lines; std::string rest; };
    // Only the line feed separates: it is removed, empty lines are kept, and a carriage return
    // stays in its line. In the case that starts with "long", that piece is held until the next
    // one completes "longer"; "x" is whole, and "y" is held until "z" and its line feed make "yz".
    const Case cases[] = {
        { { "" },                          {},                     "" },
        { { "abc" },                       {},                     "abc" },
        { { "abc\n" },                     { "abc" },              "" },
        { { "a", "b", "c\n" },             { "abc" },              "" },
        { { "a\nb\nc" },                   { "a", "b" },           "c" },
        { { "a\n", "\n", "b\n" },          { "a", "", "b" },       "" },
        { { "long", "er\nx\ny", "z\n" },   { "longer", "x", "yz" }, "" },
        { { "\n\n" },                      { "", "" },             "" },
        { { "a\r\n" },                     { "a\r" },              "" },
    };

    for (auto& c : cases)
    {
        LineSplitter splitter;
        std::vector<std::string> lines;

        for (auto& piece : c.pieces)
            splitter.append (piece.data(), piece.size(), [&lines] (std::string&& line) { lines.push_back (std::move (line)); });

        EXPECT_EQ (lines, c.lines) << c.pieces.front();
        EXPECT_EQ (splitter.takeRest(), c.rest) << c.pieces.front();
        // Taking the rest clears it, so a second call gives nothing.
        EXPECT_EQ (splitter.takeRest(), "");
    }
}
