/*
 * Checks when an insert's editor window may open and what happens to work put off during an
 * external editor call. Windows come from a host callback, which the first test leaves out and
 * then replaces with one that makes nothing. Deferred work is counted in by begin, held until the
 * matching outermost end, then posted to the message loop, so the tests pump messages before they
 * look at its effect.
 */
#include "InsertTestEdit.h"
#include "inserts/InsertEditorWindows.h"
#include "inserts/InsertManager.h"
#include "inserts/PluginEditorWindow.h"
#include "support/Waiting.h"

#include <gtest/gtest.h>

using namespace ostrevane;
using namespace ostrevane::inserts;

namespace
{
    struct EditorWindowsOfInserts : test::InsertTestEdit
    {
        std::unique_ptr<InsertManager> inserts = std::make_unique<InsertManager> (*engine);

        EditorWindowsOfInserts()
        {
            // With a known insert in place, a refusal for "eq" is down to the host and not to a
            // missing insert.
            inserts->createInsert ("1", "EQ", -1, "eq", {}, {}, nullptr, {});
        }

        InsertEditorWindows& windows()  { return inserts->editorWindows(); }
    };
}

TEST_F (EditorWindowsOfInserts, NoWindowOpensWithoutAHostThatMakesOne)
{
    EXPECT_FALSE (windows().openInsertEditor ("eq")) << "no host yet";

    int made = 0;
    // The host is asked but returns null, which must count as a failed opening and leave no window
    // id behind.
    windows().setEditorWindowHost ({ [&made] (const juce::String&, const juce::String&, bool)
                                     -> std::unique_ptr<InsertManager::PluginEditorWindow> { ++made; return nullptr; } });

    EXPECT_FALSE (windows().openInsertEditor ("unknown"));
    EXPECT_EQ (made, 0) << "an unknown insert asks the host for nothing";
    EXPECT_FALSE (windows().openInsertEditor ("eq"));
    EXPECT_EQ (made, 1);
    EXPECT_TRUE (windows().getEditorWindowIds().empty());
}

TEST_F (EditorWindowsOfInserts, DeferredWorkRunsInOrderAfterTheOutermostEditorCallReturns)
{
    juce::StringArray ran;
    EXPECT_FALSE (windows().deferWhileExternalEditorCall ([&] { ran.add ("outside"); })) << "no call in progress";

    // Two begins make a depth of two: the first end leaves one call open, and only the second lets
    // "a" and "b" go.
    windows().beginExternalEditorCall();
    windows().beginExternalEditorCall();
    EXPECT_TRUE (windows().deferWhileExternalEditorCall ([&] { ran.add ("a"); }));
    EXPECT_TRUE (windows().deferWhileExternalEditorCall ([&] { ran.add ("b"); }));

    windows().endExternalEditorCall();
    EXPECT_TRUE (windows().isInExternalEditorCall()) << "the outer call is still in progress";
    windows().endExternalEditorCall();
    EXPECT_TRUE (ran.isEmpty()) << "posted, not run inside the returning call";

    ASSERT_TRUE (test::pumpUntil ([&] { return ran.size() == 2; }));
    EXPECT_EQ (ran, juce::StringArray ("a", "b"));

    windows().endExternalEditorCall();
    EXPECT_FALSE (windows().isInExternalEditorCall()) << "an unmatched end does not go below zero";
}

TEST_F (EditorWindowsOfInserts, DeferredWorkIsDroppedOnceTheWindowsAreGone)
{
    bool ran = false;
    windows().beginExternalEditorCall();
    windows().deferWhileExternalEditorCall ([&] { ran = true; });
    windows().endExternalEditorCall();

    // The work is already posted but no message has been dispatched yet. Pumping after the reset
    // gives that message its turn, so the flag staying false shows it was dropped and not merely
    // late.
    inserts.reset();
    ASSERT_TRUE (test::pumpMessagesPostedSoFar());
    EXPECT_FALSE (ran);
}
