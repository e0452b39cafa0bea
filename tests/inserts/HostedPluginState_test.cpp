/*
 * Checks how HostedPluginState tracks inserts whose state changed since their last save. Each mark
 * raises a count, a capture carries the count it saw, and the outcome of the save is reported back
 * with that capture: success may clear the mark and cache the reference, failure leaves the insert
 * dirty. The first tests build captures by hand and need no engine; the last takes one from a
 * plugin in an edit.
 */
#include "InsertTestEdit.h"
#include "inserts/HostedPluginState.h"

#include "te/Edit.h"
#include "te/plugins/PluginCache.h"

#include <gtest/gtest.h>

using namespace ostrevane;
using namespace ostrevane::inserts;

namespace
{
    // Builds the result of a save as an array with one record. A void reference leaves the
    // property out altogether instead of storing an empty one.
    juce::var savedRecord (const juce::String& insertId, const juce::var& reference)
    {
        // Reference counted by JUCE: the var made from it below shares ownership, so the raw
        // pointer is not deleted here.
        auto* record = new juce::DynamicObject();
        record->setProperty ("id", insertId);

        if (! reference.isVoid())
            record->setProperty ("externalStateRef", reference);

        return juce::Array<juce::var> { juce::var (record) };
    }

    // "ab" repeated 32 times gives 64 hex digits, the length of a SHA-256, and 4 matches the four
    // bytes captured below.
    juce::var writtenStateRef()   { return makeExternalStateRef (juce::String::repeatedString ("ab", 32), 4); }
}

// What one save leaves of an insert's mark and reference, for each way the save goes.
TEST (HostedPluginStateMarks, ASaveClearsOnlyTheMarkItCaptured)
{
    enum class Then { persisted, persistedWithoutRef, markedAgainThenPersisted, persistedThenFailed, failed, reset };

    struct Case { const char* what; Then then; bool dirty; bool hasRef; };
    const Case cases[] = {
        { "written",                          Then::persisted,                false, true  },
        { "written, the result has no ref",   Then::persistedWithoutRef,      false, false },
        { "edited while it was written",      Then::markedAgainThenPersisted, true,  false },
        { "written, then a later save failed", Then::persistedThenFailed,      true,  false },
        { "the write failed",                 Then::failed,                   true,  false },
        { "the session was replaced",         Then::reset,                    false, false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        HostedPluginState state;
        state.markDirty ("x");

        // What a capture at this point records: the one mark so far.
        const std::vector<CapturedExternalState> captured { { "x", juce::MemoryBlock ("abcd", 4), 1 } };

        switch (c.then)
        {
            case Then::persisted:                state.recordPersisted (savedRecord ("x", writtenStateRef()), captured); break;
            case Then::persistedWithoutRef:      state.recordPersisted (savedRecord ("x", {}), captured); break;
            // The second mark raises the count to 2 while the capture holds 1, so the persist may
            // neither clear the mark nor offer a reference to the older bytes.
            case Then::markedAgainThenPersisted: state.markDirty ("x"); state.recordPersisted (savedRecord ("x", writtenStateRef()), captured); break;
            case Then::persistedThenFailed:      state.recordPersisted (savedRecord ("x", writtenStateRef()), captured); state.recordFailed (captured); break;
            case Then::failed:                   state.recordFailed (captured); break;
            // Persisting first gives reset a cached reference to drop.
            case Then::reset:                    state.recordPersisted (savedRecord ("x", writtenStateRef()), captured); state.reset(); break;
        }

        EXPECT_EQ (state.getDirtyInsertIds().count ("x") > 0, c.dirty);
        EXPECT_EQ (state.persistedRefIfClean ("x").isObject(), c.hasRef);
    }
}

TEST (HostedPluginStateMarks, AnEmptyIdIsNoMarkAndOtherInsertsKeepTheirs)
{
    HostedPluginState state;
    state.markDirty ({});
    EXPECT_TRUE (state.getDirtyInsertIds().empty());

    state.markDirty ("x");
    state.markDirty ("y");
    // Only x is in the capture, so y stays marked.
    state.recordPersisted (savedRecord ("x", writtenStateRef()), { { "x", {}, 1 } });
    EXPECT_EQ (state.getDirtyInsertIds(), std::set<juce::String> { "y" });
}

using HostedPluginStateCapture = test::InsertTestEdit;

TEST_F (HostedPluginStateCapture, ACaptureKeepsTheBytesAndTheMarkCountOfItsMoment)
{
    auto plugin = engine->getEdit()->getPluginCache().createNewPlugin ("EQ", {});
    ASSERT_NE (plugin, nullptr);

    HostedPluginState state;
    state.markDirty ("eq");
    state.markDirty ("eq");

    std::vector<CapturedExternalState> captures;
    state.capture (*plugin, "eq", captures);

    ASSERT_EQ (captures.size(), 1u);
    EXPECT_EQ (captures[0].insertId, "eq");
    EXPECT_EQ (captures[0].markCount, 2u);
    EXPECT_GT (captures[0].bytes.getSize(), 0u);
    EXPECT_EQ (state.cachedExternalStates.at ("eq"), captures[0].bytes) << "kept for a later creation of the insert";

    // A mark after the capture is not in these bytes: the persist keeps it.
    state.markDirty ("eq");
    state.recordPersisted (savedRecord ("eq", writtenStateRef()), captures);
    EXPECT_EQ (state.getDirtyInsertIds(), std::set<juce::String> { "eq" });
}
