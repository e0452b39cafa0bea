/*
 * Checks which cached playback sequences a change of the Edit's state tree drops, and that a
 * dropped one is built again on the next request. The fixture keeps two clips on one track and
 * hands the cache a builder that counts its runs, so a miss raises the count and a hit leaves it
 * alone. The table test changes the tree and looks at the cache straight afterwards, so it relies
 * on the cache hearing of the change by itself. The last test follows the shared sequence a caller
 * holds after its entry has gone.
 */
#include "engine/MidiPlaybackSequenceCache.h"
#include "te/Identifiers.h"
#include "te/MidiClip.h"
#include "te/playback/PlaybackTestSupport.h"

#include <gtest/gtest.h>

using namespace ostrevane;
using ostrevane::engine::MidiPlaybackSequenceCache;

namespace
{
    // PlaybackFixture is the first base, so the Edit exists before the member initialisers below
    // use it. The members depend on each other in declaration order as well: the clips are
    // inserted into the track made just before them.
    struct SequenceCacheTest : test::PlaybackFixture, ::testing::Test
    {
        MidiPlaybackSequenceCache cache;
        te::AudioTrack* track = edit->insertNewAudioTrack ({ nullptr, nullptr }).get();
        te::MidiClip* first = track->insertMIDIClip ("a", { te::TimePosition::fromSeconds (0), te::TimePosition::fromSeconds (2) }).get();
        te::MidiClip* second = track->insertMIDIClip ("b", { te::TimePosition::fromSeconds (4), te::TimePosition::fromSeconds (6) }).get();
        // Counts runs of the builder, not requests.
        int builds = 0;

        SequenceCacheTest()     { cache.setEdit (edit.get()); }
        // The destructor body runs before members and bases are destroyed, so the cache lets go of
        // the Edit while the Edit is still alive.
        ~SequenceCacheTest() override   { cache.setEdit (nullptr); }

        // Asks for both clips in beats. The builder runs for a clip without an entry, so builds
        // rises by the number of entries that were missing: 0, 1 or 2.
        void fill()
        {
            for (auto* clip : { first, second })
                cache.get (*clip, te::MidiList::TimeBase::beats, [this] { ++builds; return juce::MidiMessageSequence(); });
        }

        // Appends a bare PLUGIN node to the track's state. The returned tree refers to the same
        // node, not to a copy.
        juce::ValueTree plugin()
        {
            juce::ValueTree p (te::IDs::PLUGIN);
            track->state.appendChild (p, nullptr);
            return p;
        }
    };
}

// A change inside a clip makes only its sequences stale; a change outside every clip
// may move every clip's timing, unless it is inside a plug-in or the transport state,
// or a property of the Edit's own root.
TEST_F (SequenceCacheTest, AChangeDropsWhatItCanHaveMadeStale)
{
    // left is the number of entries right after the change, rebuilt the number the next fill has
    // to build. Both clips are cached beforehand, so the two add up to 2 in each row, also where
    // setting the Edit again empties the table first.
    struct Case { const char* what; std::function<void (SequenceCacheTest&)> change; size_t left; int rebuilt; };
    const Case cases[] {
        { "a property of the first clip",   [] (auto& t) { t.first->state.setProperty ("ovTestMark", 1, nullptr); },                  1, 1 },
        { "a child added inside it",        [] (auto& t) { t.first->state.appendChild (juce::ValueTree ("OVTEST"), nullptr); },        1, 1 },
        { "a note added to the first clip", [] (auto& t) { t.first->getSequence().addNote (60, {}, te::BeatDuration::fromBeats (1), 100, 0, nullptr); }, 1, 1 },
        { "the first clip removed",         [] (auto& t) { t.first->state.getParent().removeChild (t.first->state, nullptr);
                                                           // The clip's node goes back in at the end of the
                                                           // track's children, so later rows still work with
                                                           // two clips. The row therefore covers a removal and
                                                           // an insertion, and neither may cost the second clip
                                                           // its entry.
                                                           t.track->state.appendChild (t.first->state, nullptr); },                   1, 1 },
        { "the track's name",               [] (auto& t) { t.track->setName ("renamed"); },                                              0, 2 },
        { "a node outside every clip",      [] (auto& t) { t.edit->state.appendChild (juce::ValueTree ("OVTEST"), nullptr); },          0, 2 },
        { "a property of the Edit's root",  [] (auto& t) { t.edit->state.setProperty ("ovTestMark", 2, nullptr); },                     2, 0 },
        { "the tempo",                      [] (auto& t) { t.edit->state.getChildWithName (te::IDs::TEMPOSEQUENCE).getChild (0)
                                                               .setProperty ("bpm", 90.0, nullptr); },                                   0, 2 },
        { "a property inside a plug-in",    [] (auto& t) { t.track->state.getChildWithName (te::IDs::PLUGIN).setProperty ("x", 1, nullptr); }, 2, 0 },
        { "a plug-in added",                [] (auto& t) { t.plugin(); },                                                                2, 0 },
        { "a plug-in removed",              [] (auto& t) { t.track->state.removeChild (t.track->state.getChildWithName (te::IDs::PLUGIN), nullptr); }, 2, 0 },
        { "a track's children reordered",   [] (auto& t) { t.track->state.moveChild (0, t.track->state.getNumChildren() - 1, nullptr); }, 0, 2 },
        { "the transport state",            [] (auto& t) { t.edit->state.getChildWithName (te::IDs::TRANSPORT).setProperty ("ovTestMark", 3, nullptr); },       2, 0 },
        { "nothing cached, any change",     [] (auto& t) { t.cache.setEdit (t.edit.get()); t.first->state.setProperty ("x", 2, nullptr); }, 0, 2 },
        { "the same Edit set again",        [] (auto& t) { t.cache.setEdit (t.edit.get()); },                                            0, 2 },
    };

    // The rows for a property inside a plug-in and for a removed one look up a PLUGIN child by
    // type, so such a child has to be there before the loop starts.
    plugin();
    plugin();

    // The rows run on one Edit and their changes add up, so their order matters: a row meets the
    // tree as the rows before it left it.
    for (const auto& c : cases)
    {
        fill();
        ASSERT_EQ (cache.size(), 2u) << c.what;
        // The fill above also builds what the previous row dropped. Resetting the count after it
        // leaves only this row's rebuilds to be counted.
        builds = 0;

        c.change (*this);
        EXPECT_EQ (cache.size(), c.left) << c.what;

        fill();
        EXPECT_EQ (builds, c.rebuilt) << c.what << ": what was dropped is built again, and only that";
    }
}

TEST_F (SequenceCacheTest, TimeBasesHaveSlotsOfTheirOwnAndAnEmptyTableIgnoresChanges)
{
    // Three requests, two builds: beats and seconds each build once, and the second request for
    // beats finds the first one's entry still there.
    for (auto base : { te::MidiList::TimeBase::beats, te::MidiList::TimeBase::seconds, te::MidiList::TimeBase::beats })
        cache.get (*first, base, [this] { ++builds; return juce::MidiMessageSequence(); });
    EXPECT_EQ (builds, 2);

    cache.clear();
    // The track's state lies outside the clips, so this would drop every entry; with none left it
    // must simply do nothing.
    cache.invalidateFor (track->state);
    EXPECT_EQ (cache.size(), 0u);

    cache.setEdit (nullptr);
    EXPECT_EQ (cache.getEdit(), nullptr);
    track->setName ("unwatched");
    EXPECT_EQ (cache.size(), 0u);
}

// Every caller of a clip's entry holds the same sequence, never a copy; once a change
// drops the entry, the next caller gets the new contents while one still holding the
// old sequence finds it as it was.
TEST_F (SequenceCacheTest, CallersShareOneSequenceThatOutlivesItsEntry)
{
    // The note number carries the build count: the first build gives 61, the second 62. A sequence
    // thus shows which build it came from, whatever notes the clip itself holds.
    const auto build = [this]
    {
        ++builds;
        juce::MidiMessageSequence s;
        s.addEvent (juce::MidiMessage::noteOn (1, 60 + builds, (juce::uint8) 100));
        return s;
    };

    const auto held = cache.get (*first, te::MidiList::TimeBase::beats, build);
    const auto again = cache.get (*first, te::MidiList::TimeBase::beats, build);
    ASSERT_NE (held, nullptr);
    EXPECT_EQ (held.get(), again.get());
    EXPECT_EQ (builds, 1);

    // The added note serves only to drop the entry. Number 72 turns up in neither sequence, as the
    // builder does not read the clip.
    first->getSequence().addNote (72, {}, te::BeatDuration::fromBeats (1), 100, 0, nullptr);
    const auto rebuilt = cache.get (*first, te::MidiList::TimeBase::beats, build);
    // Comparing addresses is sound here because held keeps the old sequence alive, so the new one
    // cannot have been placed at the same address.
    EXPECT_NE (rebuilt.get(), held.get());
    ASSERT_EQ (held->getNumEvents(), 1);
    EXPECT_EQ (held->getEventPointer (0)->message.getNoteNumber(), 61);
    EXPECT_EQ (rebuilt->getEventPointer (0)->message.getNoteNumber(), 62);
}
