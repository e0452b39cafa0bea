/*
 * Tests how Tracks finds tracks and tells that their entries have changed, on an EngineManager
 * with a real Edit. One index goes by page id, the other by the text of the engine's item id. Both
 * have to follow properties written straight to a track's state, tracks that come and go, and the
 * replacement of the whole Edit. Fingerprints are taken before and after a change and compared for
 * equality, which shows the entries it reached without reading their contents.
 */
#include "engine/Tracks.h"
#include "engine/EngineManager.h"
#include "engine/OstrevanePropertyStorage.h"
#include "engine/ProgramIdentifiers.h"
#include "support/ScratchFolder.h"

#include <gtest/gtest.h>

#include <functional>

using namespace ostrevane;
using ostrevane::engine::EngineManager, ostrevane::engine::Tracks;

namespace
{
    /** A manager with an empty Edit and no device: the index and the revisions need
        neither audio nor the page. */
    struct TrackIndex : ::testing::Test
    {
        // JUCE and the scratch home are declared first, so they are there before the manager and
        // outlive it.
        juce::ScopedJuceInitialiser_GUI juceInit;
        test::ScopedScratchHome home;
        std::unique_ptr<EngineManager> manager = std::make_unique<EngineManager> (std::make_unique<settings::OstrevanePropertyStorage> (false));

        TrackIndex()                    { manager->replaceWithEmptyEdit(); }
        ~TrackIndex() override          { manager.reset(); }

        Tracks& tracks()                { return manager->getTracks(); }

        // Fetches the new track through the index under test, so every test also checks that a
        // created track can be found by its id.
        te::AudioTrack& create (const juce::String& id)
        {
            manager->createTrack ("audio", "T" + id, -1, id, {}, {}, 1);
            auto* track = tracks().findById (id);
            EXPECT_NE (track, nullptr) << id;
            return *track;
        }
    };
}

TEST_F (TrackIndex, AnIdHeldByTwoTracksNamesNeitherUntilOneLetsGo)
{
    auto& a = create ("1");
    auto& b = create ("2");

    // A restored session may carry one id twice.
    b.state.setProperty (ids::ovAppTrackId, "1", nullptr);
    // With two holders the id is ambiguous, and no track is returned instead of one picked by
    // order. The id still counts as taken.
    EXPECT_EQ (tracks().findById ("1"), nullptr);
    EXPECT_TRUE (tracks().isIdIndexed ("1"));
    EXPECT_TRUE (manager->createTrack ("audio", "Another", -1, "1", {}, {}, 1).hasProperty ("error"))
        << "a new track may not take an id two others hold";

    // Written to the state and not through the manager, so the index has to notice it by itself.
    // Track `a` gets "1" back without being touched.
    b.state.setProperty (ids::ovAppTrackId, "7", nullptr);
    EXPECT_EQ (tracks().findById ("1"), &a);
    EXPECT_EQ (tracks().findById ("7"), &b);
    EXPECT_EQ (tracks().findById ("2"), nullptr);
}

TEST_F (TrackIndex, ItemIdKeysAreTheDecimalTextOfTheRawId)
{
    auto& a = create ("1");
    const auto key = EngineManager::keyFor (a);

    EXPECT_EQ (tracks().findByItemId (key), &a);

    // The hexadecimal case puts "0x" before a key that does exist, so it would catch a lookup that
    // accepts other spellings of a number.
    for (const auto& other : std::vector<std::string> { "", "master", "0x" + key, "99999999" })
        EXPECT_EQ (tracks().findByItemId (other), nullptr) << "'" << other << "'";

    ASSERT_TRUE (manager->deleteTrack ("1"));
    EXPECT_EQ (tracks().findByItemId (key), nullptr);
}

TEST_F (TrackIndex, ANewTrackJoinsTheCurrentIndexesInsteadOfARebuild)
{
    create ("1");
    // Looks for a key no track is expected to have, just to bring the item id index up to date;
    // create() has looked up by page id already.
    tracks().findByItemId ("0");         // both indexes current

    auto& b = create ("2");
    // Read before the lookups below, since these could bring an outdated index up to date and hide
    // that a rebuild was needed.
    const auto state = tracks().getIndexState();
    EXPECT_TRUE (state.appIdCurrent);
    EXPECT_TRUE (state.itemIdCurrent);
    EXPECT_EQ (tracks().findById ("2"), &b);
    EXPECT_EQ (tracks().findByItemId (EngineManager::keyFor (b)), &b);
}

TEST_F (TrackIndex, ANewEditLeavesNoTrackOfTheOldOneFound)
{
    auto& a = create ("1");
    const auto key = EngineManager::keyFor (a);
    // The key and the fingerprint are taken while the track exists; `a` must not be used once the
    // Edit is replaced.
    const auto before = tracks().getSharedEntryFingerprint();

    manager->replaceWithEmptyEdit();

    EXPECT_EQ (tracks().findById ("1"), nullptr);
    EXPECT_EQ (tracks().findByItemId (key), nullptr);
    EXPECT_NE (tracks().getSharedEntryFingerprint(), before);
}

TEST_F (TrackIndex, EachChangeMovesTheFingerprintsOfTheEntriesItCanTouch)
{
    // Whether an entry's fingerprint moves; "either" where the change may reach it
    // (or the entry goes with its track).
    enum Moves { no, yes, either };
    struct Expected { Moves first, second, master, shared; };

    struct Case
    {
        const char* name;
        std::function<void (EngineManager&, te::AudioTrack& second)> change;
        Expected expected;
    };

    // The id "999" addresses the master. The page id is set on the state directly, which is why a
    // case is handed the second track; that change moves the shared fingerprint along with the
    // track's own.
    const std::vector<Case> cases {
        { "a track's name",          [] (EngineManager& m, te::AudioTrack&) { m.setTrackName ("1", "Vox"); },   { yes, no, no, no } },
        { "a track's fader",         [] (EngineManager& m, te::AudioTrack&) { m.setTrackGain ("2", -6.0); },    { no, yes, no, no } },
        { "the master's fader",      [] (EngineManager& m, te::AudioTrack&) { m.setTrackGain ("999", -6.0); },  { no, no, yes, either } },
        { "the manager's own state", [] (EngineManager& m, te::AudioTrack&) { m.noteStateChanged(); },          { no, no, no, yes } },
        { "a page id set again",     [] (EngineManager&, te::AudioTrack& b) { b.state.setProperty (ids::ovAppTrackId, "5", nullptr); },
                                                                                                                 { no, yes, no, yes } },
        { "a track going",           [] (EngineManager& m, te::AudioTrack&) { m.deleteTrack ("2"); },           { no, either, no, yes } },
    };

    const auto check = [] (const char* name, const char* entry, Moves expected, bool moved)
    {
        // `either` asserts nothing, so a case may leave open what the change does to that entry.
        if (expected != either)
        {
            EXPECT_EQ (moved, expected == yes) << name << ": " << entry;
        }
    };

    for (const auto& c : cases)
    {
        // A new Edit for each case frees the ids "1" and "2" and removes what the case before
        // changed.
        manager->replaceWithEmptyEdit();
        auto& a = create ("1");
        auto& b = create ("2");
        auto& t = tracks();

        const auto firstBefore = t.getTrackEntryFingerprint (a);
        const auto secondBefore = t.getTrackEntryFingerprint (b);
        const auto masterBefore = t.getMasterEntryFingerprint();
        const auto sharedBefore = t.getSharedEntryFingerprint();
        const auto listBefore = t.getTrackListFingerprint();

        c.change (*manager, b);

        check (c.name, "first", c.expected.first, ! (t.getTrackEntryFingerprint (a) == firstBefore));
        if (c.expected.second != either)    // a track that went is not read
            check (c.name, "second", c.expected.second, ! (t.getTrackEntryFingerprint (b) == secondBefore));
        check (c.name, "master", c.expected.master, ! (t.getMasterEntryFingerprint() == masterBefore));
        check (c.name, "shared", c.expected.shared, ! (t.getSharedEntryFingerprint() == sharedBefore));
        // Expected in every case, also for the manager's own state, where neither track's
        // fingerprint nor the master's moves.
        EXPECT_FALSE (t.getTrackListFingerprint() == listBefore) << c.name << ": the list as a whole changed";
    }
}
