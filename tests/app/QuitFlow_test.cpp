/*
 * Runs the quit flow and the page recovery on a real headless workstation, with a scripted front
 * window and a fake web view in place of the visible parts. A quit goes from request, through the
 * page's answer where one is needed, to confirmation, and then to the teardown, at once or after
 * the closing notice is painted. Page deaths enter through the fake view's events and come out as
 * reloads, message boxes or a quit. The recovery can start a quit, and the quit flow asks the
 * recovery whether the page is dead.
 */
#include "app/PageRecovery.h"
#include "app/QuitFlow.h"
#include "app/Workstation.h"
#include "engine/EngineManager.h"
#include "support/Waiting.h"
#include "support/WorkstationTeardown.h"
#include "support/platform/FakeWebView.h"

#include <gtest/gtest.h>

using namespace ostrevane;
using namespace ostrevane::test;

namespace
{
    /** A front with no window: the test says what it shows and answers its questions. */
    struct ScriptedFront final : app::FrontWindow
    {
        bool onPicker = false;
        bool showing = false;
        int dismissed = 0;
        juce::StringArray asked;
        // Held until the test calls it with a button index, so a question stays open as long as
        // the test likes. A newer message box replaces it.
        std::function<void (int)> answer;

        bool isOnSessionPicker() const override    { return onPicker; }
        bool isShowingUncloaked() const override   { return showing; }
        void dismissMessageBox() override          { ++dismissed; }

        void showMessageBox (const juce::String& title, const juce::String&, const juce::StringArray&,
                             std::function<void (int)> onResult) override
        {
            asked.add (title);
            answer = std::move (onResult);
        }
    };

    // Member order matters here. The views exist before the workstation that uses them, and page
    // is bound to the view that building the workstation leaves in views.last. The quit flow's
    // callback dereferences recovery, which is null until the constructor body fills it, so no
    // quit may be requested before then.
    struct Flows
    {
        juce::ScopedJuceInitialiser_GUI gui;
        FakeWebViewFactory views;
        app::Workstation workstation { app::Workstation::Options { .headless = true, .webViews = &views } };
        FakeWebView& page = *views.last;
        ScriptedFront front;
        std::unique_ptr<app::PageRecovery> recovery;
        app::QuitFlow quit { workstation, front, [this] { return recovery->isFrontendDead(); } };

        Flows()
        {
            workstation.getEngineManager().replaceWithEmptyEdit();
            recovery = std::make_unique<app::PageRecovery> (workstation, quit, front);
            // Joins the fake view to the recovery, so that a test can report a load or a death
            // just by calling the page's events.
            page.events.pageFinishedLoading = [this] (const juce::String& address) { recovery->pageFinishedLoading (address); };
            page.events.webProcessTerminated = [this] (const juce::String& reason) { recovery->webProcessTerminated (reason); };
        }

        // The destructor body runs before the members are destroyed, so a begun teardown finishes
        // while the workstation, its views and the message loop still exist.
        ~Flows()    { finishTeardownIfBegun (workstation); }

        // Tells only whether the event is among the pushes kept since the last clear, not how
        // often it was sent.
        bool sent (const char* event) const
        {
            for (auto& text : page.pushes)
                if (juce::JSON::parse (text)["event"].toString() == event)
                    return true;
            return false;
        }
    };
}

TEST (QuitFlow, AsksThePageOnlyWhereWorkCanBeLostAndPaintsTheNoticeOnlyWhereItIsSeen)
{
    // asksPage holds when the front is off the picker and the page is alive; awaitsPaint follows
    // showing. The two are independent: the shown picker skips the question but still waits for
    // the notice, while the hidden workstation view asks but tears down without waiting.
    struct Case { const char* name; bool onPicker; bool pageDead; bool showing; bool asksPage; bool awaitsPaint; };
    const Case cases[] = {
        { "workstation view, shown", false, false, true,  true,  true  },
        { "workstation view, hidden", false, false, false, true,  false },
        { "session picker",          true,  false, true,  false, true  },
        { "dead page",               false, true,  false, false, false },
    };

    for (const auto& c : cases)
    {
        Flows f;
        f.front.onPicker = c.onPicker;
        f.front.showing = c.showing;
        if (c.pageDead)
            f.recovery->handleFrontendRendererDeath ("render_process_exited");

        // Comes after the simulated death, so pushes made while setting up a case can't be
        // mistaken for the quit's own.
        f.page.pushes.clear();
        f.quit.requestQuit();
        EXPECT_EQ (f.sent ("appQuitRequested"), c.asksPage) << c.name;
        EXPECT_EQ (f.quit.isPending(), c.asksPage) << c.name;
        // Where nobody is asked, requestQuit() itself confirms, with no pending state left behind.
        EXPECT_EQ (f.quit.isConfirmed(), ! c.asksPage) << c.name;

        if (c.asksPage)
        {
            // A cancelled quit can be asked again; the page's yes confirms it.
            f.quit.cancelQuit();
            EXPECT_FALSE (f.quit.isPending()) << c.name;
            f.quit.requestQuit();
            f.quit.confirmQuit();
        }

        // The asked cases went through two requests, a cancel and a confirmation, the others
        // through one request, yet each ends at 1: confirming closes the box, asking and
        // cancelling don't.
        EXPECT_EQ (f.front.dismissed, 1) << c.name << ": an open question is closed by the quit";
        EXPECT_EQ (f.sent ("appShutdownRequested"), c.awaitsPaint) << c.name;
        EXPECT_EQ (f.workstation.isTearingDown(), ! c.awaitsPaint) << c.name;

        if (c.awaitsPaint)
        {
            // The page's paint, not the timer, starts the teardown.
            EXPECT_EQ (f.workstation.getTeardownStage(), TeardownStage::awaitingShutdownPaint) << c.name;
            f.quit.noteShutdownUiReady();
            EXPECT_TRUE (f.workstation.isTearingDown()) << c.name;
        }

        // A second confirmation changes nothing.
        f.quit.confirmQuit();
        EXPECT_EQ (f.front.dismissed, 1) << c.name;
    }
}

TEST (QuitFlow, AnUnpaintedNoticeStartsTheTeardownAfterItsWait)
{
    // On the picker the request confirms at once, and a shown window means a notice to wait for.
    // The test never reports the paint, so the teardown has to start from the wait running out.
    Flows f;
    f.front.showing = true;
    f.front.onPicker = true;
    f.quit.requestQuit();
    ASSERT_FALSE (f.workstation.isTearingDown());
    EXPECT_TRUE (pumpUntil ([&] { return f.workstation.isTearingDown(); }));
}

TEST (PageRecovery, TheRepeatedDeathQuestionReloadsOrQuitsAsAnswered)
{
    // The values are button indexes: 1 reloads, 0 quits. Each gets a fresh Flows, so the deaths
    // counted for one answer don't carry over to the other.
    for (const int answer : { 1, 0 })
    {
        Flows f;
        const auto die = [&] { f.page.events.webProcessTerminated ("render_process_exited"); };

        // Every death is followed by a finished load, because it is the load that brings up the
        // restart notice. Three rounds therefore leave three titles in asked.
        for (int death = 1; death <= 3; ++death)
        {
            die();
            f.page.events.pageFinishedLoading ("ostrevane://app/");
        }
        // Each of the three reloads told the user; the fourth death asks instead.
        ASSERT_EQ (f.front.asked.size(), 3);
        EXPECT_EQ (f.front.asked[0], "Ostrevane's interface was restarted");
        f.front.asked.clear();

        // Taken before the fourth death to show that the question comes instead of a reload: the
        // number of loads must not move until it is answered.
        const auto loads = f.page.loads.size();
        die();
        ASSERT_EQ (f.page.loads.size(), loads);
        ASSERT_EQ (f.front.asked.size(), 1);
        EXPECT_EQ (f.front.asked[0], "Ostrevane's interface keeps stopping");
        ASSERT_NE (f.front.answer, nullptr);

        f.front.answer (answer);

        if (answer == 1)
        {
            // Reload: the page loads again and its load tells the user it was restarted.
            EXPECT_EQ (f.page.loads.size(), loads + 1);
            EXPECT_TRUE (f.recovery->isReloadPendingAfterRendererDeath());
            f.page.events.pageFinishedLoading ("ostrevane://app/");
            // Two titles since the list was cleared: the question itself, then the restart notice.
            EXPECT_EQ (f.front.asked.size(), 2);
            EXPECT_EQ (f.front.asked[1], "Ostrevane's interface was restarted");
            EXPECT_FALSE (f.quit.isConfirmed());
        }
        else
        {
            // Quit: asked of a dead page, so it is confirmed without asking it.
            EXPECT_TRUE (pumpUntil ([&] { return f.quit.isConfirmed(); }));
            EXPECT_EQ (f.page.loads.size(), loads);
        }
    }
}
