#include "engine/MidiPlaybackSequenceCache.h"
#include "te/MidiClip.h"
#include "te/playback/PlaybackTestSupport.h"

#include <gtest/gtest.h>

using namespace ostrevane;

namespace
{
    struct SequenceCacheTest : test::PlaybackFixture, ::testing::Test
    {
        MidiPlaybackSequenceCache cache;
        te::AudioTrack* track = edit->insertNewAudioTrack ({ nullptr, nullptr }).get();
        te::MidiClip* first = track->insertMIDIClip ("a", { te::TimePosition::fromSeconds (0), te::TimePosition::fromSeconds (2) }).get();
        te::MidiClip* second = track->insertMIDIClip ("b", { te::TimePosition::fromSeconds (4), te::TimePosition::fromSeconds (6) }).get();
        int builds = 0;

        SequenceCacheTest()     { cache.attach (edit.get()); }
        ~SequenceCacheTest() override   { cache.attach (nullptr); }

        void fill()
        {
            for (auto* clip : { first, second })
                cache.get (*clip, te::MidiList::TimeBase::beats, [this] { ++builds; return juce::MidiMessageSequence(); });
        }
    };
}

// Only a change inside a clip makes its sequences stale; the other clip, and changes
// outside every clip (a track's name, the volume curve's points), keep theirs.
TEST_F (SequenceCacheTest, AChangeDropsOnlyTheClipItIsIn)
{
    struct Case { const char* what; std::function<void (SequenceCacheTest&)> change; size_t left; int rebuilt; };
    const Case cases[] {
        { "a property of the first clip",   [] (auto& t) { t.first->state.setProperty ("ovTestMark", 1, nullptr); },                  1, 1 },
        { "a child added inside it",        [] (auto& t) { t.first->state.appendChild (juce::ValueTree ("OVTEST"), nullptr); },        1, 1 },
        { "the track's name",               [] (auto& t) { t.track->setName ("renamed"); },                                              2, 0 },
        { "a node outside every clip",      [] (auto& t) { t.edit->state.appendChild (juce::ValueTree ("OVTEST"), nullptr); },          2, 0 },
        { "nothing cached, any change",     [] (auto& t) { t.cache.attach (t.edit.get()); t.first->state.setProperty ("x", 2, nullptr); }, 0, 2 },
    };

    for (const auto& c : cases)
    {
        fill();
        ASSERT_EQ (cache.size(), 2u) << c.what;
        builds = 0;

        c.change (*this);
        EXPECT_EQ (cache.size(), c.left) << c.what;

        fill();
        EXPECT_EQ (builds, c.rebuilt) << c.what << ": what was dropped is built again, and only that";
    }
}
