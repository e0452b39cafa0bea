#include "platform/webview/HeadlessPage.h"
#include "platform/webview/LineSplitter.h"
#include "support/Waiting.h"

#include <juce_gui_basics/juce_gui_basics.h>
#include <gtest/gtest.h>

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
        PageUnderTest()
            : page (-1, [] (const std::string&) {},
                    [this] { happened.add ("quit"); },
                    [this] { happened.add ("ended"); })
        {
            mainView = page.create ({});
            mainView->setNativeFunction ([this] (const juce::Array<juce::var>& args, WebView::Completion done, const juce::String&)
            {
                happened.add ("call:" + args[0].toString());
                done ("ok");
            });
        }

        void line (const juce::String& text)    { page.handleLine (text); }
        void endOfInput()                       { page.endOfInput(); }

        /** The main page is told to load, and has loaded. */
        void load()
        {
            mainView->loadPage ({});
            ASSERT_TRUE (pumpUntil ([this] { return page.isTakingInput(); }));
        }

        static juce::String callLine (const juce::String& text)
        {
            return R"({"call": ")" + text + R"("})";
        }

        juce::ScopedJuceInitialiser_GUI juce;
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
    EXPECT_EQ (p.happened.joinIntoString (" "), "call:0 call:1 call:2 quit ended call:after");
}

TEST (HeadlessPage, AQuitWithNothingAheadOfItActsBeforeThePageLoads)
{
    struct Case { const char* name; std::function<void (PageUnderTest&)> input; const char* before; };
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
    EXPECT_EQ (p.happened.joinIntoString (" "), "ended");
}

TEST (LineSplitter, CutsPiecesIntoLines)
{
    struct Case { std::vector<std::string> pieces; std::vector<std::string> lines; std::string rest; };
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
        EXPECT_EQ (splitter.takeRest(), "");
    }
}
