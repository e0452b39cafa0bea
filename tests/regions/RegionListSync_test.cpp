/*
 * Tests the sync texts a RegionManager writes: when a text is full and when a delta, what a delta
 * carries, and how sequence and base numbers run on. Each test edits the session through the
 * manager or directly in the engine, then parses the next text or compares it byte for byte. The
 * order of calls matters, because each text written becomes the baseline for the next. The longest
 * test plays the receiver as well, and checks that applying the texts one after another gives the
 * manager's own list.
 */
#include "base/JsonWriter.h"
#include "regions/ClipProperties.h"
#include "regions/RegionManager.h"
#include "regions/RegionListSync.h"
#include "support/RegionTestHost.h"

#include <gtest/gtest.h>

#include <functional>

namespace
{
using namespace ostrevane::regions;
using ostrevane::test::RegionTestHost;

juce::var parse (const std::string& text) { return juce::JSON::parse (juce::String (text)); }

// Reads both shapes of array in the sync texts: the objects of "full" and "upserts" give their id,
// the plain strings of "removed" and "order" give themselves. A missing property is no array and
// gives no ids.
juce::StringArray idsOf (const juce::var& array)
{
    juce::StringArray ids;

    if (const auto* a = array.getArray())
        for (const auto& v : *a)
            ids.add (v.isObject() ? v["id"].toString() : v.toString());

    return ids;
}

struct RegionListSyncTest : testing::Test
{
    RegionTestHost host;
    RegionManager manager { host };
    te::AudioTrack& track = host.addTrack ("1");
    juce::File wav = host.writeWav ("a.wav", 4.0);

    // Leaves a second between regions, r0 at 0 to 1 and r1 at 2 to 3, so none touches another and
    // deleting one changes no other region's text.
    void addRegions (int count)
    {
        for (int i = 0; i < count; ++i)
            host.addWave (track, "r" + juce::String (i), i * 2.0, i * 2.0 + 1.0, wav);
    }
};

TEST_F (RegionListSyncTest, FirstSyncIsFullThenDeltasCarryOnlyChanges)
{
    auto* noEdit = new RegionManager (host);
    std::unique_ptr<RegionManager> fresh (noEdit);
    EXPECT_EQ (fresh->getRegionListJson(), "[]");
    EXPECT_EQ (fresh->buildRegionListDelta().text, R"({"seq":1,"full":[]})");

    addRegions (6);
    // This manager has written no sync yet, so its numbering starts at 1 although the other
    // manager on the same host has already given out a 1.
    const auto first = manager.buildRegionListDelta();
    EXPECT_TRUE (first.full);
    EXPECT_EQ (first.sequence, 1u);
    EXPECT_EQ (idsOf (parse (first.text)["full"]).joinIntoString (","), "r0,r1,r2,r3,r4,r5");

    // Nothing changed: an empty delta without "order".
    for (std::uint64_t seq : { 2u, 3u })
    {
        // The number goes up even when there is nothing to tell, and base names the text before: 3
        // builds on 2.
        const auto delta = manager.buildRegionListDelta();
        EXPECT_FALSE (delta.full);
        EXPECT_EQ (delta.text, R"({"seq":)" + std::to_string (seq) + R"(,"base":)" + std::to_string (seq - 1) + R"(,"upserts":[],"removed":[]})");
    }

    // Deleting one region: its id in "removed", and the new order.
    ASSERT_TRUE (manager.deleteRegion ("r2"));
    const auto removal = parse (manager.buildRegionListDelta().text);
    EXPECT_EQ (idsOf (removal["removed"]).joinIntoString (","), "r2");
    EXPECT_EQ (idsOf (removal["order"]).joinIntoString (","), "r0,r1,r3,r4,r5");
    EXPECT_EQ (removal["upserts"].size(), 0);
}

TEST_F (RegionListSyncTest, MovingARegionUpsertsItAndItsOldAndNewNeighbours)
{
    // Each region starts where the one before ends, so the texts name their neighbours.
    for (int i = 0; i < 8; ++i)
        host.addWave (track, "r" + juce::String (i), i * 1.0, i * 1.0 + 1.0, wav);

    manager.buildRegionListDelta();

    // r3 leaves the gap between r2 and r4 and lands after r7.
    ASSERT_FALSE (manager.moveRegion ("r3", ostrevane::test::ticksAt120 (20.0), ostrevane::test::ticksAt120 (21.0), -1).isVoid());
    const auto delta = manager.buildRegionListDelta();
    EXPECT_FALSE (delta.full);

    // r2 loses its right neighbour and r4 its left one, so their texts change though they did not
    // move. r7 ends at 8 s and r3 now starts at 20 s, so r3 touches nothing there and r7 is not
    // sent.
    const auto upserts = idsOf (parse (delta.text)["upserts"]);
    EXPECT_EQ (upserts.joinIntoString (","), "r2,r3,r4");
}

TEST_F (RegionListSyncTest, ResyncAndLargeChangesMakeTheNextTextFull)
{
    addRegions (4);
    manager.buildRegionListDelta();

    // Drops the baseline but not the numbering: this text is number 2, the one after the tempo
    // change 3 and the one for the new Edit 4.
    manager.resyncRegionList();
    EXPECT_TRUE (manager.buildRegionListDelta().full);

    // A tempo change makes every text stale: more than half of the list, so full.
    host.edit->tempoSequence.insertTempo (te::BeatPosition::fromBeats (0.0), 90.0);
    const auto afterTempo = manager.buildRegionListDelta();
    EXPECT_TRUE (afterTempo.full);
    EXPECT_EQ (afterTempo.sequence, 3u);

    // A new Edit (a replaced session) is full too.
    host.edit = te::Edit::createEmptyEdit ({ host.engine, {}, {} });
    // The generation is raised together with the Edit. `track` belonged to the replaced Edit, so
    // nothing may use it from here on.
    ++host.generation;
    EXPECT_EQ (manager.buildRegionListDelta().text, R"({"seq":4,"full":[]})");
}

TEST_F (RegionListSyncTest, PluginAndTransportChangesMakeNoSyncText)
{
    addRegions (3);
    manager.buildRegionListDelta();
    EXPECT_FALSE (manager.getListSync().regionListDiffersFromBaseline());

    auto transport = host.edit->state.getChildWithName (te::IDs::TRANSPORT);
    transport.setProperty (te::IDs::position, 12.5, nullptr);

    juce::ValueTree plugin (te::IDs::PLUGIN);
    // The plugin becomes a child of the same track node that holds the clips, so an added child
    // has to be told apart from an added clip.
    track.state.appendChild (plugin, nullptr);
    plugin.setProperty (te::IDs::volume, 0.5, nullptr);

    track.state.setProperty (te::IDs::name, "renamed", nullptr);

    EXPECT_FALSE (manager.getListSync().regionListDiffersFromBaseline());
}

TEST_F (RegionListSyncTest, AdjacencyUsesATenMillisecondTolerance)
{
    // b starts 10 ms after a ends and still counts as touching; c starts 10.5 ms after b ends and
    // does not.
    host.addWave (track, "a", 0.0, 1.0, wav);
    host.addWave (track, "b", 1.010, 2.0, wav);
    host.addWave (track, "c", 2.0105, 3.0, wav);
    auto& other = host.addTrack ("2");
    // d starts exactly where a ends but on another track, so it gets no left neighbour.
    host.addWave (other, "d", 1.0, 2.0, wav);

    const auto list = parse (manager.getRegionListJson());
    ASSERT_EQ (list.size(), 4);
    EXPECT_EQ (list[0]["adjacentRightId"].toString(), "b");
    EXPECT_EQ (list[1]["adjacentLeftId"].toString(), "a");
    EXPECT_FALSE (list[1].hasProperty ("adjacentRightId"));
    EXPECT_FALSE (list[2].hasProperty ("adjacentLeftId"));
    EXPECT_FALSE (list[3].hasProperty ("adjacentLeftId"));

    // Several left candidates: the latest in list order is named.
    host.addWave (other, "e", 0.0, 0.995, wav);
    host.addWave (other, "f", 0.5, 1.005, wav);
    const auto again = parse (manager.getRegionListJson());
    // e ends 5 ms before d starts and f 5 ms after, so both are within the tolerance. Their
    // earlier starts put them before d in the list, and f, the later of the two, is the one named.
    EXPECT_EQ (idsOf (again).joinIntoString (","), "a,b,c,e,f,d");
    EXPECT_EQ (again[5]["adjacentLeftId"].toString(), "f");
}

TEST_F (RegionListSyncTest, SomeRegionsByIdOrTrack)
{
    addRegions (3);
    auto& other = host.addTrack ("2");
    host.addWave (other, "x", 0.0, 1.0, wav);

    // Either match is enough: r1 comes by its id and x by its track. The empty track name selects
    // nothing, and the result is one array for both kinds.
    EXPECT_EQ (idsOf (parse (manager.getSomeRegionsJson ({ "r1" }, { "2", "" }))).joinIntoString (","), "r1,x");
    EXPECT_EQ (manager.getSomeRegionsJson ({ "none" }, {}), "[]");
}

TEST_F (RegionListSyncTest, SyncForAnotherListTextIsFullAndForgetsTheBaseline)
{
    addRegions (2);
    manager.buildRegionListDelta();

    // With rec_1 added, this is no longer the list the manager itself writes, so no delta can be
    // based on it.
    const auto withLive = concatJsonArrays (manager.getRegionListJson(), R"([{"id":"rec_1"}])");
    const auto live = manager.buildRegionListSync (withLive);
    EXPECT_TRUE (live.full);
    EXPECT_EQ (live.text, R"({"seq":2,"full":)" + withLive + "}");
    EXPECT_TRUE (manager.buildRegionListDelta().full);

    // The full delta just above set a baseline again, so the manager's own list can go out as a
    // delta.
    EXPECT_FALSE (manager.buildRegionListSync (manager.getRegionListJson()).full);
}

TEST (RegionListText, ConcatJsonArrays)
{
    // An empty side must not leave a comma behind, and white space just inside the brackets is
    // dropped.
    const char* cases[][3] { { "[1,2]", "[3]", "[1,2,3]" }, { "[]", "[3]", "[3]" }, { "[3]", "[]", "[3]" },
                             { "[\r\n  1\r\n]", "[2]", "[1,2]" } };

    for (const auto& c : cases)
        EXPECT_EQ (concatJsonArrays (c[0], c[1]), c[2]) << c[0];
}

TEST_F (RegionListSyncTest, MidiRegionKeepsItsNotesTextWhenOnlyItsPositionChanges)
{
    auto midi = track.insertMIDIClip ("m", { te::TimePosition(), te::TimePosition::fromSeconds (2.0) });
    // The clip is made on the track and not by the manager, so its region id has to be set by
    // hand.
    midi->state.setProperty (props::ovAppRegionId, "m", nullptr);
    midi->getSequence().addNote (60, te::BeatPosition::fromBeats (0.0), te::BeatDuration::fromBeats (1.0), 100, 0, nullptr);
    // Writes the text with one note first, so that the move below changes a region already listed.
    manager.getRegionListJson();

    midi->setPosition ({ { te::TimePosition::fromSeconds (1.0), te::TimePosition::fromSeconds (3.0) }, {} });
    const auto moved = parse (manager.getRegionListJson());
    EXPECT_EQ (static_cast<double> (moved[0]["start"]["millis"]), 1000.0);
    EXPECT_EQ (moved[0]["midiNotes"].size(), 1);

    // A change to the notes themselves must still reach the text, so the count goes from 1 to 2.
    midi->getSequence().addNote (62, te::BeatPosition::fromBeats (1.0), te::BeatDuration::fromBeats (1.0), 100, 0, nullptr);
    EXPECT_EQ (parse (manager.getRegionListJson())[0]["midiNotes"].size(), 2);

    // Playback MIDI lives outside the tree: marking the region makes the text follow.
    midi->setPlaybackSequence (std::make_unique<te::MidiList>());
    manager.markRegionChanged (*midi);
    EXPECT_TRUE (static_cast<bool> (parse (manager.getRegionListJson())[0]["hasPlaybackMidi"]));
}

} // namespace

namespace
{
/** The page's side of the sync texts: a full list replaces what it holds; a delta
    drops the removed ids, replaces or appends the upserts and, with an order, puts
    the list in that order. */
struct PageRegionList
{
    juce::Array<juce::var> regions;

    // The order of the steps matters: an upsert with an unknown id is put at the end, and only
    // "order", applied last, can bring it to its place.
    void apply (const std::string& text)
    {
        const auto sync = parse (text);

        if (const auto* full = sync["full"].getArray())
        {
            regions = *full;
            return;
        }

        for (const auto& id : idsOf (sync["removed"]))
            regions.removeIf ([&] (const juce::var& r) { return r["id"].toString() == id; });

        // getArray() is dereferenced without a check, so a delta has to carry "upserts" even when
        // it is empty.
        for (const auto& upsert : *sync["upserts"].getArray())
        {
            const auto at = indexOf (upsert["id"].toString());
            if (at >= 0)
                regions.set (at, upsert);
            else
                regions.add (upsert);
        }

        // Asks for the property itself, because a delta leaves "order" out when it did not change;
        // taking that for an empty order would clear the list.
        if (sync.hasProperty ("order"))
        {
            juce::Array<juce::var> ordered;
            for (const auto& id : idsOf (sync["order"]))
                if (const auto at = indexOf (id); at >= 0)
                    ordered.add (regions[at]);

            regions = ordered;
        }
    }

    int indexOf (const juce::String& id) const
    {
        for (int i = 0; i < regions.size(); ++i)
            if (regions[i]["id"].toString() == id)
                return i;

        return -1;
    }

    // The manager's list is parsed and written by the same compact writer before the comparison,
    // so spacing does not count, only content and order.
    std::string text() const    { return ostrevane::json::toStdString (regions, ostrevane::json::Layout::compact); }
};
} // namespace

TEST_F (RegionListSyncTest, DeltasAfterATableOfEditsKeepThePageListEqualToTheManagersAndTheirTexts)
{
    auto& second = host.addTrack ("2");
    auto& third = host.addTrack ("3");

    // The a regions and the c regions touch their neighbours; the b regions have a second between
    // them. That decides how many upserts an edit makes, since a neighbour's text changes only
    // where regions touch.
    for (int i = 0; i < 4; ++i)
    {
        host.addWave (track, "a" + juce::String (i), i * 1.0, i * 1.0 + 1.0, wav);
        host.addWave (second, "b" + juce::String (i), i * 2.0, i * 2.0 + 1.0, wav);
        host.addWave (third, "c" + juce::String (i), i * 1.5, i * 1.5 + 1.5, wav);
    }

    ASSERT_TRUE (manager.importClip ("clip-a", wav.getFullPathName())["success"]);

    using ostrevane::test::ticksAt120;

    /** Each edit with what its delta holds and a digest of its exact text, so that a
        change of any byte shows. */
    struct Step
    {
        const char* name;
        std::function<void()> apply;
        bool full;
        int upserts, removed;
        bool order;
        juce::int64 digest;
    };

    // Each row works on what the rows before it left. Splitting a1 removes it and sends four
    // texts: the two halves, and a0 and a2, whose neighbour has a new id. The tempo row counts all
    // 14 regions: 12 at the start, two created, one more from the split, one less from the delete.
    // It expects no order, as a full text has no such property.
    const Step edits[] {
        { "nothing", [] {}, false, 0, 0, false, 2437920449765464215 },
        { "create in the middle of the list", [&] { manager.createRegion ({ "2", ticksAt120 (20), ticksAt120 (21), "clip-a", {}, 0, 0, "new", false, 0, 0, 0, 0, 0, 0, false }); },
          false, 1, 0, true, 1007482424639198384 },
        { "create touching a neighbour", [&] { manager.createRegion ({ "1", ticksAt120 (4), ticksAt120 (5), "clip-a", "#ff0000", 0, 0, "touch", false, 0, 0, -3.0, 0, 0, 0, false }); },
          false, 2, 0, true, 4734081638078164534 },
        { "move within a track", [&] { manager.moveRegion ("b1", ticksAt120 (30), ticksAt120 (31), -1); }, false, 1, 0, false, -4145187330413379808 },
        { "move onto a neighbour's edge", [&] { manager.moveRegion ("c3", ticksAt120 (6), ticksAt120 (7), -1); }, false, 2, 0, false, -3209012441302064326 },
        { "split", [&] { manager.splitRegion ("a1", ticksAt120 (1.5), "a1-left", "a1-right"); }, false, 4, 1, true, -7204927389036528854 },
        { "loop", [&] { manager.setRegionLoop ("c0", true, ticksAt120 (0.5), 0, true, true); }, false, 1, 0, false, 5179165145897633128 },
        { "transfer to another track", [&] { manager.transferRegion ("b2", "3", ticksAt120 (40), ticksAt120 (41)); }, false, 1, 0, true, 4515308766943648100 },
        { "delete", [&] { manager.deleteRegion ("a0"); }, false, 1, 1, true, -6243872373468940412 },
        { "a track's colour", [&] { second.setColour (juce::Colours::green); }, false, 0, 0, false, -5945297909824676357 },
        // Every region moves in ticks: the whole list again.
        { "tempo", [&] { host.edit->tempoSequence.getTempo (0)->setBpm (90.0, te::TempoSetting::RemapPositions::no); }, true, 14, 0, false, -4280479767818468565 },
    };

    PageRegionList page;
    // The first text is full and fills the page's list; each row is then applied on top of it.
    page.apply (manager.buildRegionListDelta().text);

    for (const auto& edit : edits)
    {
        edit.apply();
        const auto sync = manager.buildRegionListDelta();

        page.apply (sync.text);
        EXPECT_EQ (page.text(), ostrevane::json::toStdString (parse (manager.getRegionListJson()), ostrevane::json::Layout::compact))
            << edit.name;

        EXPECT_EQ (sync.full, edit.full) << edit.name;
        EXPECT_EQ (sync.upserts, edit.upserts) << edit.name;
        EXPECT_EQ (sync.removed, edit.removed) << edit.name;
        EXPECT_EQ (sync.text.find ("\"order\":") != std::string::npos, edit.order) << edit.name;
        // The text holds its sequence number and follows from all earlier edits, so a row put in
        // the middle changes the digests after it. The text is printed on a mismatch to show what
        // differs.
        EXPECT_EQ (juce::String (sync.text).hashCode64(), edit.digest) << edit.name << ": " << sync.text;
    }
}
