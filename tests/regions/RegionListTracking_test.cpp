/*
 * Plays a long table of edits and a long run of creates against one manager and compares its list,
 * deltas and id lookup with answers worked out separately. FullList reads the state through a new
 * manager on the same host, expectedSync() derives the exact bytes of a delta from two such lists,
 * and PageList applies the texts as a receiver would. Both parameterised tests also run with
 * several edits between two syncs; the reference list and base number then have to stay at the
 * last text written, not at the last edit.
 */
#include "base/JsonWriter.h"
#include "regions/ClipProperties.h"
#include "regions/RegionManager.h"
#include "regions/RegionListSync.h"
#include "support/RegionTestHost.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>

// The region list follows edits track by track instead of rebuilding itself. These tests
// hold every text it writes to what a manager that has never seen the session writes
// (a full rebuild), and every delta to the rule a delta follows, worked out here from
// two full lists.

namespace
{
using namespace ostrevane::regions;
using ostrevane::test::RegionTestHost;
using ostrevane::test::ticksAt120;

juce::var parse (const std::string& text) { return juce::JSON::parse (juce::String (text)); }

/** The element texts of a JSON array text, exactly as written. */
std::vector<std::string> elementsOf (const std::string& array)
{
    // A small scanner and no JSON parser, because writing parsed values again could change bytes.
    // It expects compact text that starts with the opening bracket, which is why `from` begins at
    // 1.
    std::vector<std::string> out;
    int depth = 0;
    bool inString = false, escaped = false;
    size_t from = 1;

    for (size_t i = 0; i < array.size(); ++i)
    {
        const auto c = array[i];

        // Brackets and commas inside a string must not count. The escape flag covers one
        // character, so an escaped quote does not end the string, while the quote after an escaped
        // backslash does.
        if (inString)
        {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;

            continue;
        }

        if (c == '"')
            inString = true;
        else if (c == '{' || c == '[')
            ++depth;
        else if ((c == '}' || c == ']') && --depth == 0 && i > from)
            out.push_back (array.substr (from, i - from));
        else if (c == ',' && depth == 1)
        {
            out.push_back (array.substr (from, i - from));
            from = i + 1;
        }
    }

    return out;
}

/** A full list as a manager that never saw the session writes it: ids and texts in order. */
struct FullList
{
    std::vector<juce::String> ids;
    std::vector<std::string> texts;
    std::string json;

    static FullList of (RegionTestHost& host, const juce::File& wav)
    {
        // Each call makes a new manager, so nothing kept from earlier edits can get into the
        // reference. It imports the same clip-a as the fixture's manager.
        RegionManager fresh (host);
        fresh.importClip ("clip-a", wav.getFullPathName());

        FullList list;
        list.json = fresh.getRegionListJson();

        for (auto& text : elementsOf (list.json))
        {
            // The id has to be read before the next line moves the text away.
            list.ids.push_back (parse (text)["id"].toString());
            list.texts.push_back (std::move (text));
        }

        return list;
    }

    // Gives a pointer into `texts`, valid while the list is unchanged, or nullptr for an unknown
    // id. Where two regions share an id, the first in list order answers for both.
    const std::string* textOf (const juce::String& id) const
    {
        for (size_t i = 0; i < ids.size(); ++i)
            if (ids[i] == id)
                return &texts[i];

        return nullptr;
    }
};

/** The delta text from `before` to `after`: the regions whose text changed or that are
    new, the ids that left (in the old order), and the new order when it changed; the
    full list instead when the changed texts are more than half of it. */
std::string expectedSync (const FullList& before, const FullList& after, std::uint64_t seq, std::uint64_t base)
{
    const bool sameOrder = before.ids == after.ids;
    std::vector<size_t> upserts;
    // Brackets and commas are counted with the texts: n texts need n - 1 commas and 2 brackets, so
    // n + 1 bytes, and an empty list is the 2 bytes of [].
    size_t upsertBytes = 0, fullBytes = after.ids.empty() ? 2 : after.ids.size() + 1;

    for (size_t i = 0; i < after.ids.size(); ++i)
    {
        fullBytes += after.texts[i].size();
        const auto* old = before.textOf (after.ids[i]);

        if (old == nullptr || *old != after.texts[i])
        {
            upserts.push_back (i);
            upsertBytes += after.texts[i].size();
        }
    }

    const auto seqText = "{\"seq\":" + std::to_string (seq);

    // Three texts of 100 bytes make a list of 304. With one changed, 200 is not more than 304 and
    // a delta is due; with two, 400 is more and the list goes out whole. Exactly half still gives
    // a delta.
    if (fullBytes < 2 * upsertBytes)
        return seqText + ",\"full\":" + after.json + "}";

    const auto join = [] (auto&& items, auto&& write)
    {
        std::string out;

        // A comma is due once something has been written, which works because no item writes an
        // empty text.
        for (const auto& item : items)
        {
            if (! out.empty())
                out += ',';

            write (out, item);
        }

        return out;
    };

    std::vector<juce::String> removed;

    // Walking the old list gives the removed ids in their old order.
    for (const auto& id : before.ids)
        if (after.textOf (id) == nullptr)
            removed.push_back (id);

    auto text = seqText + ",\"base\":" + std::to_string (base)
              + ",\"upserts\":[" + join (upserts, [&] (std::string& o, size_t i) { o += after.texts[i]; })
              + "],\"removed\":[" + join (removed, [] (std::string& o, const juce::String& id) { ostrevane::json::appendQuoted (o, id); }) + "]";

    // "order" names all ids and not only those that moved, and is left out when the old and new
    // ids are the same.
    if (! sameOrder)
        text += ",\"order\":[" + join (after.ids, [] (std::string& o, const juce::String& id) { ostrevane::json::appendQuoted (o, id); }) + "]";

    return text + "}";
}

struct RegionListTrackingTest : testing::Test
{
    RegionTestHost host;
    // The manager takes the host, so the host must be declared first.
    RegionManager manager { host };
    juce::File wav = host.writeWav ("a.wav", 4.0);
    te::AudioTrack& one = host.addTrack ("1");
    te::AudioTrack& two = host.addTrack ("2");
    te::AudioTrack& three = host.addTrack ("3");

    void SetUp() override
    {
        for (int i = 0; i < 5; ++i)
        {
            // Each track gets five regions end to start, from 0 to 5 s, with ids such as t2-3 made
            // of the track's app id and the index. The edit table refers to them by these ids.
            for (auto* t : { &one, &two, &three })
            {
                auto& clip = host.addWave (*t, "t" + appIdOf (*t) + "-" + juce::String (i), i * 1.0, i * 1.0 + 1.0, wav);
                clip.state.setProperty (props::ovAppClipId, "clip-a", nullptr);
            }
        }

        ASSERT_TRUE (manager.importClip ("clip-a", wav.getFullPathName())["success"]);
    }

    // Adds a clip without the manager, which then has to notice it by itself. It takes the track
    // as an object, so it can also reach one of two tracks that share an app id, where a name
    // would not tell them apart.
    void wave (te::AudioTrack& track, const juce::String& id, double from, double to)
    {
        host.addWave (track, id, from, to, wav).state.setProperty (props::ovAppClipId, "clip-a", nullptr);
    }

    static juce::String appIdOf (te::Track& t)  { return t.state[te::IDs::ovAppTrackId].toString(); }

    // Times are in seconds and are turned into ticks at 120 bpm, also after the tempo row has
    // changed the session's tempo.
    juce::var create (const juce::String& track, double from, double to, const juce::String& id)
    {
        return manager.createRegion ({ track, ticksAt120 (from), ticksAt120 (to), "clip-a", {}, 0, 0, id, false, 0, 0, 0, 0, 0, 0, false });
    }

    /** Every id of the list names the clip that carries it. */
    void expectEveryIdFindsItsClip (const FullList& list, const char* step)
    {
        // Compares the id the clip carries and not the clip itself, since the table lets two
        // regions share an id for a while. A failed ASSERT leaves this helper only, and the test
        // goes on with the next check.
        for (const auto& id : list.ids)
        {
            auto* clip = manager.findClip (id);
            ASSERT_NE (clip, nullptr) << step << ": " << id;
            EXPECT_EQ (clip->state[te::IDs::ovAppRegionId].toString(), id) << step;
        }

        EXPECT_EQ (manager.findClip ("no-such-region"), nullptr) << step;
    }

    /** Each track's clip wrappers are its clip nodes, in child order, each with its id. */
    void expectWrappersFollowTheTree (const char* step)
    {
        for (auto* track : te::getClipTracks (*host.edit))
        {
            std::vector<juce::ValueTree> nodes;

            // Plugins and other children of a track are skipped, as only the two clip types have a
            // wrapper in getClips().
            for (const auto& child : track->state)
                if (child.hasType (te::IDs::AUDIOCLIP) || child.hasType (te::IDs::MIDICLIP))
                    nodes.push_back (child);

            // The counts must agree before the loop below uses one index for both lists.
            ASSERT_EQ (track->getClips().size(), static_cast<int> (nodes.size())) << step;

            for (size_t i = 0; i < nodes.size(); ++i)
            {
                auto* clip = track->getClips()[static_cast<int> (i)];
                // Two ValueTrees are equal only if they refer to the same node, so a wrapper left
                // on a copy with the same content would fail.
                EXPECT_TRUE (clip->state == nodes[i]) << step << " at " << i;
                EXPECT_EQ (clip->itemID, te::EditItemID::fromID (nodes[i])) << step << " at " << i;
                EXPECT_EQ (clip->getClipTrack(), track) << step << " at " << i;
            }
        }
    }
};

struct Edit
{
    const char* name;
    // Takes the fixture as an argument, so that the table can stand outside any test and serve
    // each run.
    std::function<void (RegionListTrackingTest&)> apply;
};

// The rows build on each other and must stay in order: undo and redo act on the transaction begun
// for u1, "move back" reverses the row before it, and "renamed" is looked up under the id the row
// before gave it. With a sync after every third edit, a row added or removed also changes which
// edits share a delta.
const Edit edits[] {
    { "create after the last region of a track", [] (auto& t) { t.create ("2", 5.0, 6.0, "n1"); } },
    { "create at a region's start, cutting its head", [] (auto& t) { t.create ("3", 0.0, 0.5, "n2"); } },
    { "create in a gap, touching both sides", [] (auto& t) { t.manager.deleteRegion ("t1-2"); t.create ("1", 2.0, 3.0, "n3"); } },
    { "create at the same place as another region on another track", [] (auto& t) { t.create ("3", 5.0, 6.0, "n4"); } },
    { "two regions at one position", [] (auto& t) { t.manager.setOverlapEditsSuspended (true); t.create ("2", 5.0, 6.0, "n5"); t.manager.setOverlapEditsSuspended (false); } },
    { "create over a region, cutting it", [] (auto& t) { t.create ("1", 0.5, 1.5, "n6"); } },
    { "move within a track", [] (auto& t) { t.manager.moveRegion ("t2-1", ticksAt120 (9.0), ticksAt120 (10.0), -1); } },
    { "move onto a neighbour's edge", [] (auto& t) { t.manager.moveRegion ("t2-1", ticksAt120 (6.0), ticksAt120 (7.0), -1); } },
    { "move between tracks", [] (auto& t) { t.manager.transferRegion ("t3-3", "1", ticksAt120 (7.0), ticksAt120 (8.0)); } },
    { "move back", [] (auto& t) { t.manager.transferRegion ("t3-3", "3", ticksAt120 (3.0), ticksAt120 (4.0)); } },
    { "split", [] (auto& t) { t.manager.splitRegion ("t2-3", ticksAt120 (3.5), "s-left", "s-right"); } },
    { "delete", [] (auto& t) { t.manager.deleteRegion ("t3-0"); } },
    { "delete two on two tracks", [] (auto& t) { t.manager.deleteRegion ("t1-4"); t.manager.deleteRegion ("t2-0"); } },
    { "create for undo", [] (auto& t) { t.host.edit->getUndoManager().beginNewTransaction(); t.create ("2", 12.0, 13.0, "u1"); } },
    { "undo", [] (auto& t) { t.host.edit->getUndoManager().undo(); } },
    { "redo", [] (auto& t) { t.host.edit->getUndoManager().redo(); } },
    { "a region's id changes", [] (auto& t) { t.manager.findClip ("t3-4")->state.setProperty (te::IDs::ovAppRegionId, "renamed", nullptr); } },
    { "an id taken by two regions", [] (auto& t) { t.manager.findClip ("renamed")->state.setProperty (te::IDs::ovAppRegionId, "t1-1", nullptr); } },
    { "and given back", [] (auto& t) { t.manager.findClip ("t1-1")->state.setProperty (te::IDs::ovAppRegionId, "t3-4", nullptr); } },
    { "clip nodes reordered on a track", [] (auto& t) { t.one.state.moveChild (t.one.state.indexOf (t.manager.findClip ("t1-3")->state), 0, nullptr); } },
    { "a clip node copied in with an id already taken", [] (auto& t)
        {
            // createCopy() takes over the item id of the original, which is the clash wanted here.
            // The region id and the start are changed so that nothing else collides.
            auto copy = t.manager.findClip ("t2-4")->state.createCopy();
            copy.setProperty (te::IDs::ovAppRegionId, "copied", nullptr);
            copy.setProperty (te::IDs::start, 30.0, nullptr);
            t.two.state.appendChild (copy, nullptr);
        } },
    { "mute", [] (auto& t) { t.manager.findClip ("t1-3")->setMuted (true); } },
    { "marked changed", [] (auto& t) { t.manager.markRegionChanged (*t.manager.findClip ("t1-3")); } },
    { "nothing", [] (auto&) {} },
    { "a track's colour", [] (auto& t) { t.two.setColour (juce::Colours::green); } },
    { "a new track with a region", [] (auto& t) { t.host.addTrack ("4"); t.create ("4", 0.0, 1.0, "n7"); } },
    { "two tracks with one app id", [] (auto& t) { t.wave (t.host.addTrack ("4"), "n8", 1.0, 2.0); } },
    { "a region on one of them", [] (auto& t) { t.wave (*te::getAudioTracks (*t.host.edit).getLast(), "n9", 2.0, 3.0); } },
    { "a region elsewhere", [] (auto& t) { t.create ("1", 20.0, 21.0, "n11"); } },
    { "tempo", [] (auto& t) { t.host.edit->tempoSequence.getTempo (0)->setBpm (90.0, te::TempoSetting::RemapPositions::no); } },
    { "create after the tempo change", [] (auto& t) { t.create ("3", 30.0, 31.0, "n10"); } },
};

// Each edit followed by a sync, and the same edits with a sync after every third one, so
// that several edits pile up between two texts.
class RegionListTrackingSteps : public RegionListTrackingTest, public testing::WithParamInterface<int> {};

TEST_P (RegionListTrackingSteps, TextsAndDeltasEqualAFullRebuildAfterEachEdit)
{
    const auto syncEvery = GetParam();
    // The reference is read before any edit, from the same state as the manager's first text, so
    // the two describe one baseline.
    auto before = FullList::of (host, wav);
    auto first = manager.buildRegionListDelta();
    ASSERT_TRUE (first.full);
    std::uint64_t base = first.sequence;
    int step = 0;

    for (const auto& edit : edits)
    {
        edit.apply (*this);

        const auto after = FullList::of (host, wav);
        EXPECT_EQ (manager.getRegionListJson(), after.json) << edit.name;
        expectEveryIdFindsItsClip (after, edit.name);
        expectWrappersFollowTheTree (edit.name);

        // The list, lookup and wrappers are checked after each edit, but `before` and `base` stay
        // at the last sync. With 3, the create and the undo of u1 fall between the same two syncs,
        // so no delta ever names it. The 31st and last row then gets no sync.
        if (++step % syncEvery != 0)
            continue;

        const auto expected = expectedSync (before, after, base + 1, base);
        // Must come before the delta is built, as that sets a new baseline. Removed ids need no
        // test of their own: when an id has left, the ids differ and "order" is written.
        EXPECT_EQ (manager.getListSync().regionListDiffersFromBaseline(), expected.find ("\"full\"") != std::string::npos
                                                             || expected.find ("\"upserts\":[]") == std::string::npos
                                                             || expected.find ("\"order\"") != std::string::npos) << edit.name;

        const auto sync = manager.buildRegionListDelta();
        // Compared byte for byte, so the choice between full and delta, the numbers and the order
        // of upserts and removed ids are all checked at once.
        EXPECT_EQ (sync.text, expected) << edit.name;
        base = sync.sequence;
        before = after;
    }
}

INSTANTIATE_TEST_SUITE_P (SyncAfter, RegionListTrackingSteps, testing::Values (1, 3));

/** The list as the page holds it: every sync applied in turn, full or delta. */
struct PageList
{
    std::vector<juce::String> ids;
    // Holds each text as it was received, so that json() can be compared byte for byte. Being
    // keyed by id, it suits only lists in which no two regions share one.
    std::map<juce::String, std::string> texts;

    void apply (const std::string& sync)
    {
        const auto parsed = parse (sync);
        // Cuts the array out of the raw text, from behind the key to the bracket that `next`
        // starts with; the + 1 keeps that bracket. The first match ends the cut, so `next` has to
        // be a sequence that does not occur earlier in the array.
        const auto arrayAfter = [&] (const std::string& key, const std::string& next)
        {
            const auto from = sync.find (key) + key.size();
            return sync.substr (from, sync.find (next, from) - from + 1);
        };

        if (parsed.hasProperty ("full"))
        {
            ids.clear();
            texts.clear();

            for (auto& text : elementsOf (arrayAfter ("\"full\":", "]}")))
            {
                ids.push_back (parse (text)["id"].toString());
                texts[ids.back()] = std::move (text);
            }

            return;
        }

        for (auto& text : elementsOf (arrayAfter ("\"upserts\":", "],\"removed\"")))
        {
            const auto id = parse (text)["id"].toString();

            // A new id goes to the end for now; the "order" sent along with a new region puts it
            // in its place.
            if (texts.count (id) == 0)
                ids.push_back (id);

            texts[id] = std::move (text);
        }

        // Coming after the upserts does no harm: an upsert is in the new list and a removed id is
        // not, so no id is in both.
        for (const auto& id : *parsed["removed"].getArray())
        {
            texts.erase (id.toString());
            ids.erase (std::remove (ids.begin(), ids.end(), id.toString()), ids.end());
        }

        if (parsed.hasProperty ("order"))
        {
            ids.clear();

            for (const auto& id : *parsed["order"].getArray())
                ids.push_back (id.toString());
        }
    }

    std::string json() const
    {
        std::string out ("[");

        // at() throws if "order" named an id whose text was never sent, so a gap in the deltas
        // cannot pass unseen.
        for (const auto& id : ids)
            out += (out.size() > 1 ? "," : "") + texts.at (id);

        return out + "]";
    }
};

// Hundreds of creates in a row, round the tracks, first with gaps between them and then
// into every gap (touching both neighbours), synced after each or after several: the
// list's text, the page's list built from the syncs and a fresh full sync all equal what
// a manager that never saw the session writes.
class RegionListManyCreates : public RegionListTrackingTest, public testing::WithParamInterface<int> {};

TEST_P (RegionListManyCreates, TextsEqualAFullRebuildAfterManyCreates)
{
    const auto syncEvery = GetParam();
    constexpr int rounds = 60;
    PageList page;
    page.apply (manager.buildRegionListDelta().text);
    int created = 0;

    for (int r = 0; r < 2 * rounds; ++r)
    {
        // The first 60 rounds start at 10, 12 and so on up to 128 s, each region a second long.
        // Round 60 starts at 11 s, between the regions at 10 and 12, and the later rounds fill the
        // other gaps in turn.
        const auto at = 10.0 + (r < rounds ? 2.0 * r : 2.0 * (r - rounds) + 1.0);

        for (const auto* track : { "1", "2", "3" })
        {
            ASSERT_TRUE (create (track, at, at + 1.0, "m" + juce::String (track) + "-" + juce::String (r)).isObject()) << r;

            if (++created % syncEvery == 0)
                page.apply (manager.buildRegionListDelta().text);
        }
    }

    // Brings in what is left over: 360 creates with a sync after every 7th leave the last 3
    // unsent. With a sync after each one, this delta is empty and must change nothing.
    page.apply (manager.buildRegionListDelta().text);
    const auto fresh = FullList::of (host, wav);
    // 15 regions come from SetUp(), and 2 * 60 rounds on three tracks add 360, so 375 in all.
    ASSERT_EQ (fresh.ids.size(), static_cast<size_t> (15 + 6 * rounds));
    EXPECT_EQ (manager.getRegionListJson(), fresh.json);
    EXPECT_EQ (page.json(), fresh.json);

    manager.resyncRegionList();
    const auto full = manager.buildRegionListDelta();
    ASSERT_TRUE (full.full);
    EXPECT_EQ (full.text, "{\"seq\":" + std::to_string (full.sequence) + ",\"full\":" + fresh.json + "}");
}

// 7 is not a multiple of the three tracks, so the syncs fall after a different track each time.
INSTANTIATE_TEST_SUITE_P (SyncAfter, RegionListManyCreates, testing::Values (1, 7));

TEST_F (RegionListTrackingTest, FindClipAnswersByIdOrByEngineNumberTheFirstInListOrder)
{
    // Writes the list first, so that the lookups below start from a current one.
    manager.getRegionListJson();
    auto* clip = manager.findClip ("t2-2");
    ASSERT_NE (clip, nullptr);

    const auto number = juce::String (static_cast<juce::int64> (clip->itemID.getRawID()));
    EXPECT_EQ (manager.findClip (number), clip);

    // A region whose id is another clip's number: the first of the two in list order.
    auto* later = manager.findClip ("t3-4");
    // t3-4 now has as its region id the number of t2-2. The number does not rank below the id:
    // t2-2 is on the earlier track and is still found.
    later->state.setProperty (te::IDs::ovAppRegionId, number, nullptr);
    manager.getRegionListJson();
    EXPECT_EQ (manager.findClip (number), clip);

    // Two regions with one id: the first in list order, with or without a fresh list.
    manager.findClip ("t1-4")->state.setProperty (te::IDs::ovAppRegionId, "t3-1", nullptr);
    // Asked before the list is written again, when it still has the old id of t1-4, and once more
    // after it. Both must give the clip on track 1.
    EXPECT_EQ (manager.findClip ("t3-1")->getClipTrack(), &one);
    manager.getRegionListJson();
    EXPECT_EQ (manager.findClip ("t3-1")->getClipTrack(), &one);

    // A clip removed since the list was written is not found.
    auto* gone = manager.findClip ("t2-4");
    // No list is written between the removal and the lookup, so an answer from the old list would
    // still name this clip.
    gone->removeFromParent();
    EXPECT_EQ (manager.findClip ("t2-4"), nullptr);
}

} // namespace
