/*
 * Runs RegionListSync without a RegionManager, on two tracks of a test host and with a text source
 * that counts its calls, so that the work done can be checked as well as the text. Edits go
 * straight to the clips; the next delta or refresh has to pick them up, and a second sync made
 * from nothing gives the text to compare with. The last test drives RegionIndex alone.
 */
#include "base/JsonWriter.h"
#include "regions/RegionIndex.h"
#include "regions/RegionListSync.h"
#include "support/RegionTestHost.h"

#include <gtest/gtest.h>

#include <functional>

namespace
{
using namespace ostrevane;
using namespace ostrevane::test;
using regions::RegionListSync;

/** Region texts made of the id, the track and the bounds alone, counting what it builds. */
struct CountingTextSource final : regions::RegionTextSource
{
    int built = 0;

    regions::RegionTextEntry buildTextEntry (te::Clip& clip, const regions::RegionTextEntry*) override
    {
        ++built;
        regions::RegionTextEntry e;
        e.id = clip.state[te::IDs::ovAppRegionId].toString();
        // quotedId has to be filled before prefix, which copies it. The prefix has no closing
        // brace; for r2 it reads {"id":"r2","start":2000.000000.
        json::appendQuoted (e.quotedId, e.id);
        e.trackId = clip.getClipTrack()->state[te::IDs::ovAppTrackId].toString().getLargeIntValue();
        e.start = clip.getPosition().getStart().inSeconds() * 1000.0;
        e.end = clip.getPosition().getEnd().inSeconds() * 1000.0;
        e.prefix = "{\"id\":" + e.quotedId + ",\"start\":" + std::to_string (e.start);
        return e;
    }
};

struct RegionListSyncAloneTest : testing::Test
{
    RegionTestHost host;
    CountingTextSource texts;
    std::uint64_t dataRevision = 0;
    // Members are built in the order they are declared, so host, texts and dataRevision must stand
    // above the list that takes them.
    RegionListSync list { host, texts, dataRevision };
    te::AudioTrack& one = host.addTrack ("1");
    te::AudioTrack& two = host.addTrack ("2");

    void SetUp() override
    {
        // Even numbers go to track one and odd ones to track two, each clip half a second long
        // with a gap behind it.
        for (int i = 0; i < 6; ++i)
            host.addWave (i % 2 == 0 ? one : two, "r" + juce::String (i), i, i + 0.5);
    }

    /** The list as a list made from nothing writes it. */
    std::string rebuiltList()
    {
        // A source of its own keeps this build out of texts.built, which counts the tested list's
        // work alone.
        CountingTextSource freshTexts;
        RegionListSync fresh { host, freshTexts, dataRevision };
        return fresh.getRegionListJson();
    }

    te::Clip& clip (const juce::String& id)
    {
        for (auto* t : { &one, &two })
            for (auto* c : t->getClips())
                if (c->state[te::IDs::ovAppRegionId].toString() == id)
                    return *c;

        throw std::runtime_error ("no such clip");
    }
};

TEST_F (RegionListSyncAloneTest, EditsOnOneTrackRewriteOnlyThatTrackAndMatchARebuild)
{
    struct Case
    {
        const char* name;
        std::function<void()> edit;
        int textsBuilt;     ///< a full rebuild would build one per clip
    };

    const std::vector<Case> cases {
        { "a clip moved within its track", [&] { clip ("r2").setPosition ({ { te::TimePosition::fromSeconds (2.25), te::TimePosition::fromSeconds (2.75) }, {} }); }, 1 },
        { "a clip renamed", [&] { clip ("r3").state.setProperty (te::IDs::ovAppRegionId, "renamed", nullptr); }, 1 },
        { "a clip added", [&] { host.addWave (one, "added", 10, 11); }, 1 },
        { "a clip removed", [&] { clip ("r4").removeFromParent(); }, 0 },
    };

    ASSERT_EQ (list.getRegionListJson(), rebuiltList());
    list.buildRegionListDelta();

    // The cases share one list, and each starts from what the one before it left.
    for (const auto& c : cases)
    {
        const auto before = texts.built;
        c.edit();
        const auto delta = list.buildRegionListDelta();

        EXPECT_FALSE (delta.full) << c.name;
        EXPECT_EQ (texts.built - before, c.textsBuilt) << c.name;
        EXPECT_EQ (list.getRegionListJson(), rebuiltList()) << c.name;
    }
}

TEST_F (RegionListSyncAloneTest, AnswersFromItsIndexOnlyWhileTheListIsCurrentAndIdsAreUnique)
{
    // An empty optional means that the list cannot answer; a held nullptr means that it knows of
    // no such clip. The comparison with nullptr below tells them apart, since an empty optional is
    // not equal to it.
    EXPECT_FALSE (list.findListedClip ("r0", 0).has_value());     // nothing written yet
    list.refreshDirtyRegions();

    EXPECT_EQ (list.findListedClip ("r0", 0), &clip ("r0"));
    EXPECT_EQ (list.findListedClip ("nothing", 0), nullptr);
    EXPECT_EQ (list.isIdListed ("r5"), true);

    clip ("r1").state.setProperty (te::IDs::ovAppRegionId, "r0", nullptr);
    EXPECT_FALSE (list.isIdListed ("r0").has_value());            // changed since
    list.refreshDirtyRegions();
    EXPECT_FALSE (list.findListedClip ("r0", 0).has_value());     // shared by two clips
}

TEST (RegionIndex, CountsSharedIdsAndForgetsOnlyTheClipThatLeft)
{
    regions::RegionIndex index;
    char storage[2] {};
    auto* a = reinterpret_cast<te::Clip*> (&storage[0]);
    auto* b = reinterpret_cast<te::Clip*> (&storage[1]);

    // The last argument is 1 when a clip takes the id and -1 when it gives it up; the second is
    // the key that clipOfKey() looks up.
    index.count ("x", 1, a, 1);
    index.count ("x", 2, b, 1);
    EXPECT_FALSE (index.idsUnique());
    EXPECT_EQ (index.clipOfId ("x"), a);     // the first that took it

    index.count ("x", 2, b, -1);
    EXPECT_TRUE (index.idsUnique());
    EXPECT_EQ (index.clipOfId ("x"), a);
    EXPECT_EQ (index.clipOfKey (2), nullptr);

    index.count ("x", 1, a, -1);
    EXPECT_FALSE (index.contains ("x"));
    EXPECT_EQ (index.clipOfKey (1), nullptr);
}

} // namespace
