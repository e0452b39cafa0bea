#include "platform/webview/HeadlessPage.h"
#include "support/Waiting.h"

#include <juce_gui_basics/juce_gui_basics.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

using ostrevane::platform::HeadlessPage;
using ostrevane::platform::WebView;
using ostrevane::test::pumpUntil;

// The page's reader thread reads the input and hands each line to the message thread.
TEST (HeadlessPageThreads, ReadsItsInputLineByLineHoweverTheBytesArrive)
{
    int fds[2];
    ASSERT_EQ (::pipe2 (fds, O_CLOEXEC), 0);

    {
        juce::ScopedJuceInitialiser_GUI juce;
        juce::StringArray happened;
        HeadlessPage page (fds[0], [] (const std::string&) {}, [&] { happened.add ("quit"); }, [&] { happened.add ("ended"); });

        auto mainView = page.create ({});
        mainView->setNativeFunction ([&] (const juce::Array<juce::var>& args, WebView::Completion done, const juce::String&)
        {
            happened.add ("call:" + args[0].toString());
            done ("ok");
        });
        mainView->loadPage ({});
        ASSERT_TRUE (pumpUntil ([&] { return page.isTakingInput(); }));

        const std::string pieces[] = { R"({"call": "a"})" "\n" R"({"ca)", R"(ll": "b"})", "\n\n" R"({"call": "c"})" "\n" R"({"call": "d"})" };
        for (auto& piece : pieces)
            ASSERT_EQ (::write (fds[1], piece.data(), piece.size()), (ssize_t) piece.size());

        ::close (fds[1]);

        // The last line has no line feed: it still counts, before the end of the input.
        ASSERT_TRUE (pumpUntil ([&] { return happened.contains ("ended"); })) << happened.joinIntoString (" ");
        EXPECT_EQ (happened.joinIntoString (" "), "call:a call:b call:c call:d ended");
    }

    ::close (fds[0]);
}
