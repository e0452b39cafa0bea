/*
 * Caches the JSON text of each region and turns the region list into full or delta syncs for the
 * page. The methods that write or compare the list call refreshDirtyRegions first, which brings
 * textCache and listEntries up to date with the Edit, doing as little as the recorded changes
 * allow. Entries share their texts by pointer with the baseline, the list as last synced, so an
 * untouched region is recognised without reading its text. buildRegionListDelta writes the
 * differences, or the whole list when they are too large; takeBaseline then makes the current list
 * the next baseline.
 */
#include "regions/RegionListSync.h"

#include "base/ValueReading.h"
#include "regions/RegionHost.h"
#include "base/JsonReader.h"

#include "base/JsonWriter.h"
#include "te/ClipTrack.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

namespace ostrevane::regions
{

namespace
{
void appendUInt (std::string& out, std::uint64_t v)
{
    out += std::to_string (v);
}
} // namespace

// Splices the texts when both are compact, so "[1]" and "[2]" become "[1,2]" without parsing.
// Otherwise both are parsed and written again, and a text that does not parse to an array adds
// nothing.
std::string concatJsonArrays (const std::string& a, const std::string& b)
{
    if (a == "[]")
        return b;

    if (b == "[]")
        return a;

    // Only the character after the bracket is looked at: a line break there marks a multi-line
    // layout, which takes the parsing route so that the result is compact throughout. The length
    // test rules out "[]", whose splice would leave a stray comma.
    const auto compact = [] (const std::string& t)
    {
        return t.size() >= 3 && t.front() == '[' && t.back() == ']' && t[1] != '\n' && t[1] != '\r';
    };

    if (compact (a) && compact (b))
    {
        std::string result;
        result.reserve (a.size() + b.size());
        result.append (a, 0, a.size() - 1);
        result += ',';
        result.append (b, 1, std::string::npos);
        return result;
    }

    juce::Array<juce::var> joined;

    for (const auto* t : { &a, &b })
        if (const auto parsed = json::parseOrVoid (juce::String::fromUTF8 (t->data(), static_cast<int> (t->size()))); parsed.isArray())
            joined.addArray (*parsed.getArray());

    return json::toStdString (joined, json::Layout::compact);
}

//==============================================================================
RegionListSync::RegionListSync (RegionHost& h, RegionTextSource& s, const std::uint64_t& revision)
    : host (h), source (s), dataRevision (revision)
{
}
RegionListSync::~RegionListSync() = default;

// An empty optional means the list cannot answer and the caller has to look elsewhere. A null
// pointer inside the optional is a definite answer: neither the id nor the number is listed.
std::optional<te::Clip*> RegionListSync::findListedClip (const juce::String& regionId, juce::int64 number) const
{
    if (! (listIsCurrent() && idsUnique()))
        return std::nullopt;

    // The first clip in list order wins, so an id and a number naming two different
    // clips get no answer here.
    auto* byId = regionIndex.contains (regionId) ? regionIndex.clipOfId (regionId) : nullptr;

    // The id is indexed but yields no clip, so falling back to the number could name a different
    // region.
    if (byId == nullptr && regionIndex.contains (regionId))
        return std::nullopt;

    auto* byNumber = number != 0 ? regionIndex.clipOfKey (number) : nullptr;

    if (byId != nullptr && byNumber != nullptr && byId != byNumber)
        return std::nullopt;

    return byId != nullptr ? byId : byNumber;
}

std::optional<bool> RegionListSync::isIdListed (const juce::String& regionId) const
{
    if (! listIsCurrent())
        return std::nullopt;

    return regionIndex.contains (regionId);
}

// Builds the JSON tail that names each region's neighbours on its track: a left neighbour ends
// within 10 of this start, a right one starts within 10 of this end. With A from 0 to 1000 and B
// from 1005 to 2000, A gets B as right neighbour and B gets A as left; a gap of 11 gives neither.
// Where unchanged is true the suffix is left empty and the caller must keep the one the entry
// already has.
void RegionListSync::computeAdjacency (const std::vector<RegionTextEntry*>& entries, std::vector<std::string>& suffixes,
                                      std::vector<bool>& unchanged)
{
    struct Edge { double value; int index; };
    struct Group { std::vector<Edge> ends, starts; std::uint64_t signature = 14695981039346656037ull; bool allKnown = true; };

    std::unordered_map<juce::int64, Group> groups;

    // Each step multiplies after the exclusive or, so the signature depends on the order of the
    // values as well as on the values.
    const auto mix = [] (std::uint64_t& h, std::uint64_t v) { h = (h ^ v) * 1099511628211ull; };

    for (int i = 0; i < static_cast<int> (entries.size()); ++i)
    {
        const auto& e = *entries[(size_t) i];
        auto& g = groups[e.trackId];
        g.ends.push_back ({ e.end, i });
        g.starts.push_back ({ e.start, i });

        // A track's suffixes depend only on its regions' ids and bounds, in order.
        std::uint64_t start, end;
        // The raw bits go into the hash, since converting the doubles to integers would hide a
        // move by a fraction of a unit.
        std::memcpy (&start, &e.start, sizeof (start));
        std::memcpy (&end, &e.end, sizeof (end));
        mix (g.signature, static_cast<std::uint64_t> (e.id.hashCode64()));
        mix (g.signature, start);
        mix (g.signature, end);
        // An entry whose text is not joined yet has no suffix to keep, and one such entry sends
        // its whole track through the search.
        g.allKnown = g.allKnown && e.text != nullptr;
    }

    suffixes.assign (entries.size(), {});
    unchanged.assign (entries.size(), false);

    std::unordered_map<juce::int64, std::uint64_t> signatures;
    signatures.reserve (groups.size());

    for (auto it = groups.begin(); it != groups.end();)
    {
        // Recorded for unchanged tracks too, because this map replaces the previous one; a track
        // missing from it would be searched again next time.
        signatures.emplace (it->first, it->second.signature);
        const auto previous = adjacencySignatures.find (it->first);

        if (it->second.allKnown && previous != adjacencySignatures.end() && previous->second == it->second.signature)
        {
            // Nothing on this track moved: every entry keeps the suffix it has.
            for (const auto& edge : it->second.starts)
                unchanged[(size_t) edge.index] = true;

            // Erasing the group spares it the sorting below. The search loop skips its entries
            // through unchanged, so it does not ask for the group again.
            it = groups.erase (it);
        }
        else
        {
            ++it;
        }
    }

    adjacencySignatures = std::move (signatures);

    const auto byValue = [] (const Edge& a, const Edge& b) { return a.value < b.value; };

    for (auto& [id, g] : groups)
    {
        std::sort (g.ends.begin(), g.ends.end(), byValue);
        std::sort (g.starts.begin(), g.starts.end(), byValue);
    }

    // These are list indexes, not times: the last and the first matching entry in list order, with
    // -1 for no match.
    struct Found { int latest = -1, earliest = -1; };

    const auto search = [] (const std::vector<Edge>& edges, double around, int self)
    {
        Found f;
        // The scan range is 0.001 wider than the limit on both sides so that rounding cannot cut
        // off an edge lying exactly 10 away; the test inside the loop decides.
        auto it = std::lower_bound (edges.begin(), edges.end(), Edge { around - 10.001, 0 },
                                    [] (const Edge& a, const Edge& b) { return a.value < b.value; });

        for (; it != edges.end() && it->value <= around + 10.001; ++it)
        {
            // A region no longer than 10 has its own end within reach of its start, so it has to
            // be kept from becoming its own neighbour.
            if (it->index == self || std::abs (it->value - around) > 10.0)
                continue;

            f.latest = std::max (f.latest, it->index);
            f.earliest = f.earliest < 0 ? it->index : std::min (f.earliest, it->index);
        }

        return f;
    };

    for (int i = 0; i < static_cast<int> (entries.size()); ++i)
    {
        if (unchanged[(size_t) i])
            continue;

        const auto& e = *entries[(size_t) i];
        const auto& g = groups[e.trackId];
        const auto left = search (g.ends, e.start, i);
        const auto right = search (g.starts, e.end, i);

        auto& s = suffixes[(size_t) i];

        const auto writeLeft = [&]
        {
            s += ",\"adjacentLeftId\":";
            json::appendQuoted (s, entries[(size_t) left.latest]->id);
        };

        const auto writeRight = [&]
        {
            s += ",\"adjacentRightId\":";
            json::appendQuoted (s, entries[(size_t) right.latest]->id);
        };

        if (left.latest >= 0 && right.latest >= 0)
        {
            // The latest match supplies the id while the earliest decides which key comes first,
            // as if the entries were visited in list order and each match overwrote its key's
            // value. With left matches at 4 and 7 and a right match at 5, the left key comes first
            // and names entry 7.
            if (right.earliest < left.earliest)
            {
                writeRight();
                writeLeft();
            }
            else
            {
                writeLeft();
                writeRight();
            }
        }
        else if (left.latest >= 0)
        {
            writeLeft();
        }
        else if (right.latest >= 0)
        {
            writeRight();
        }
    }
}

// Brings one cached entry up to date. An entry is kept when its clip's revision is unchanged,
// except a provisional one, which is rebuilt on each full pass until it is no longer provisional.
void RegionListSync::updateTextEntry (te::Clip& clip, std::int64_t key, RegionTextEntry& cached, bool isNew)
{
    const bool usable = ! isNew && ! cached.provisional;

    if (usable && cached.revision == watcher->getClipRevision (key))
        return;

    const RegionTextEntry* previous = nullptr;
    auto* midi = dynamic_cast<te::MidiClip*> (&clip);

    // The old entry is offered to the builder only while the MIDI content revision and the
    // sequence's state tree are both the same, as its notes would otherwise belong to other
    // content.
    if (usable && midi != nullptr && cached.contentRevision == watcher->getClipContentRevision (key)
        && cached.notesState == midi->getSequence().state)
        previous = &cached;

    auto entry = source.buildTextEntry (clip, previous);
    entry.revision = watcher->getClipRevision (key);
    entry.contentRevision = watcher->getClipContentRevision (key);
    // previous may point at cached, so cached is overwritten only once the new entry is complete.
    cached = std::move (entry);
}

// The parts leave the JSON object open and the brace added here closes it, so adjacency keys can
// be appended without touching the rest. Each join makes a new string; a baseline holding the old
// pointer keeps the old text to compare with.
std::shared_ptr<const std::string> joinRegionText (const RegionTextEntry& e, const std::string& adjacency)
{
    auto text = std::make_shared<std::string>();
    text->reserve (e.prefix.size() + e.notesText.size() + e.suffix.size() + adjacency.size() + 1);
    *text += e.prefix;
    *text += e.notesText;
    *text += e.suffix;
    *text += adjacency;
    *text += '}';
    return text;
}

// Tries three routes in order of cost: return when nothing has changed, patch the entries of the
// changed tracks, or walk all clip tracks and rebuild the list around the text cache.
void RegionListSync::refreshDirtyRegions()
{
    if (watcher == nullptr)
        watcher = std::make_unique<EditStateWatcher>();

    auto* edit = host.getEdit();
    const auto generation = host.getEditGeneration();

    // The Edit's own tree by reference: a copy would count a reference up and down on
    // every refresh, the most frequent call here.
    if (edit != nullptr)
        watcher->attach (edit->state);
    else
        watcher->attach (juce::ValueTree());

    // refreshClean is false after a pass that met a provisional entry, so such a list is worked
    // through again even if no change was counted.
    if (refreshClean && edit == refreshEdit && generation == refreshGeneration
        && watcher->getChangeCount() == refreshChangeCount && dataRevision == refreshDataRevision)
        return;

    // The destructor ends the text pass on each way out, including the early return after a
    // refresh of single tracks.
    struct TextPass
    {
        RegionTextSource& source;
        explicit TextPass (RegionTextSource& s) : source (s)    { source.beginTextPass(); }
        ~TextPass()                                             { source.endTextPass(); }
    } textPass { source };

    const auto changes = watcher->takeChanges();

    // Changes the watcher could put on single tracks, with every cached text otherwise
    // still good, are applied to those tracks' entries alone.
    if (listModelValid && refreshClean && changes.located && edit != nullptr
        && edit == refreshEdit && edit == cacheEdit && generation == refreshGeneration && generation == cacheGeneration
        && cacheValid && watcher->getGlobalRevision() == cacheGlobalRevision
        && dataRevision == cacheDataRevision && dataRevision == refreshDataRevision
        && refreshChangedTracks (changes))
    {
        listTextCurrent = false;
        // The Edit, generation and data revision were just tested equal, so the change count is
        // the only refresh mark that has to move on.
        refreshChangeCount = watcher->getChangeCount();
        return;
    }

    // With the same Edit, generation and global revision, a new data revision costs only the audio
    // entries, and MIDI texts survive. Storing cacheDataRevision here also keeps the next test
    // from clearing the whole cache.
    if (edit == cacheEdit && generation == cacheGeneration && watcher->getGlobalRevision() == cacheGlobalRevision
        && (! cacheValid || dataRevision != cacheDataRevision))
    {
        for (auto it = textCache.begin(); it != textCache.end();)
            it = it->second.isAudio ? textCache.erase (it) : std::next (it);

        cacheDataRevision = dataRevision;
        cacheValid = true;
    }

    if (edit != cacheEdit || generation != cacheGeneration || watcher->getGlobalRevision() != cacheGlobalRevision
        || dataRevision != cacheDataRevision)
        textCache.clear();

    // Entries are updated in place; the ones no clip asked for are dropped afterwards.
    const auto stamp = ++refreshCount;
    // These pointers into textCache stay in use while further clips are inserted, so the cache
    // must be a map whose elements do not move, and nothing may be erased from it until the list
    // is built.
    std::vector<RegionTextEntry*> ordered;
    ordered.reserve (textCache.size() + 16);
    bool anyProvisional = false;

    std::vector<te::Clip*> orderedClips;
    orderedClips.reserve (textCache.size() + 16);
    segments.clear();

    if (edit != nullptr)
    {
        for (auto* track : te::getClipTracks (*edit))
        {
            // Tracks without clips get a segment too: tracks with 3, 0 and 2 clips give first and
            // count as (0, 3), (3, 0) and (3, 2). The count is filled in after the track's clips.
            segments.push_back ({ static_cast<std::int64_t> (track->itemID.getRawID()), track, ordered.size(), 0 });

            for (auto* clip : track->getClips())
            {
                const auto key = static_cast<std::int64_t> (clip->itemID.getRawID());
                auto [slot, isNew] = textCache.try_emplace (key);
                auto& cached = slot->second;

                // An item id met a second time in the same pass is skipped; both would share one
                // cache entry and the list would show it twice.
                if (! isNew && cached.seenInRefresh == stamp)
                    continue;

                updateTextEntry (*clip, key, cached, isNew);
                // Stamped after the update, because a rebuild replaces the whole entry and would
                // lose an earlier stamp.
                cached.seenInRefresh = stamp;
                anyProvisional = anyProvisional || cached.provisional;
                ordered.push_back (&cached);
                orderedClips.push_back (clip);
            }

            segments.back().count = ordered.size() - segments.back().first;
        }
    }

    std::vector<std::string> suffixes;
    std::vector<bool> unchangedSuffix;
    computeAdjacency (ordered, suffixes, unchangedSuffix);

    std::vector<ListEntry> entries;
    entries.reserve (ordered.size());

    for (size_t i = 0; i < ordered.size(); ++i)
    {
        auto& e = *ordered[i];

        // For an unchanged track suffixes[i] is empty and must not be compared. An entry without
        // text cannot be on such a track, so the suffix joined here has been computed. An entry
        // that passes both tests keeps its text pointer, which makes the later baseline comparison
        // cheap.
        if (e.text == nullptr || (! unchangedSuffix[i] && e.adjacencySuffix != suffixes[i]))
        {
            e.text = joinRegionText (e, suffixes[i]);
            e.adjacencySuffix = std::move (suffixes[i]);
        }

        // The list entry points at quotedId inside the text cache, so that cache entry has to stay
        // as long as the list entry does.
        entries.push_back ({ e.id, e.trackId, e.text, &e.quotedId, static_cast<std::int64_t> (orderedClips[i]->itemID.getRawID()),
                             orderedClips[i], e.start, e.end });
    }

    listEntries = std::move (entries);
    rebuildListModel();

    // The new list entries refer only to cache entries carrying this stamp, so the ones dropped
    // here are no longer pointed at by the list.
    for (auto it = textCache.begin(); it != textCache.end();)
        it = it->second.seenInRefresh == stamp ? std::next (it) : textCache.erase (it);

    // The joined text is only marked stale; getRegionListJson builds it when someone asks.
    listTextCurrent = false;

    refreshEdit = edit;
    refreshGeneration = generation;
    refreshChangeCount = watcher->getChangeCount();
    refreshDataRevision = dataRevision;
    refreshClean = ! anyProvisional;

    cacheEdit = edit;
    cacheGeneration = generation;
    cacheGlobalRevision = watcher->getGlobalRevision();
    cacheDataRevision = dataRevision;
    cacheValid = true;
}

void RegionListSync::appendEntryTexts (std::string& out) const
{
    for (size_t i = 0; i < listEntries.size(); ++i)
    {
        if (i > 0)
            out += ',';

        out += *listEntries[i].text;
    }
}

// Returns a reference to the cached text, whose contents change when a later call finds the list
// changed. The size counts the two brackets and one comma per entry.
const std::string& RegionListSync::getRegionListJson()
{
    refreshDirtyRegions();

    if (! listTextCurrent)
    {
        size_t size = 2;

        for (const auto& e : listEntries)
            size += e.text->size() + 1;

        listText.clear();
        listText.reserve (size);
        listText += '[';
        appendEntryTexts (listText);
        listText += ']';
        listTextCurrent = true;
    }

    return listText;
}

// A region is taken when its id or its track is asked for, and once even if both match. The result
// follows list order, not the order of the arguments.
std::string RegionListSync::getSomeRegionsJson (const juce::StringArray& regionIds, const juce::StringArray& trackIds)
{
    refreshDirtyRegions();

    std::unordered_set<juce::int64> tracks;

    for (const auto& t : trackIds)
        if (t.isNotEmpty())
            tracks.insert (readLeadingInt64 (t));

    std::string out ("[");
    bool first = true;

    for (const auto& e : listEntries)
    {
        if (e.text == nullptr || e.text->empty())
            continue;

        if (! regionIds.contains (e.id) && tracks.count (e.trackId) == 0)
            continue;

        if (! first)
            out += ',';

        first = false;
        out += *e.text;
    }

    out += ']';
    return out;
}

// Reads the list as the last refresh left it, so a caller that needs the current text calls
// refreshDirtyRegions first.
std::string RegionListSync::getCachedRegionText (const juce::String& regionId) const
{
    for (const auto& e : listEntries)
        if (e.id == regionId && e.text != nullptr)
            return *e.text;

    return {};
}

int RegionListSync::getRegionCount() const
{
    int count = 0;

    if (auto* edit = host.getEdit())
        for (auto* t : te::getAudioTracks (*edit))
            count += t->getNumClips();

    return count;
}

//==============================================================================
size_t RegionListSync::Baseline::find (const juce::String& id)
{
    // The index is rebuilt on the first lookup after the order changed. For a repeated id emplace
    // keeps the first position, and an id that is not there gives entries.size().
    if (! indexCurrent)
    {
        indexOf.clear();
        indexOf.reserve (entries.size());

        for (size_t i = 0; i < entries.size(); ++i)
            indexOf.emplace (entries[i].id, i);

        indexCurrent = true;
    }

    const auto it = indexOf.find (id);
    return it == indexOf.end() ? entries.size() : it->second;
}

// Compares ids by position only; texts may differ, and callers check those themselves.
bool RegionListSync::listOrderMatchesBaseline() const
{
    if (baseline.entries.size() != listEntries.size())
        return false;

    for (size_t i = 0; i < listEntries.size(); ++i)
        if (baseline.entries[i].id != listEntries[i].id)
            return false;

    return true;
}

void RegionListSync::takeBaseline (std::uint64_t sequence)
{
    // When every change since the last baseline is in the ops, replaying them is the
    // same as copying the list, at the cost of the changes alone.
    bool replayed = false;

    if (baseline.valid && opsCoverBaseline && baseline.edit == host.getEdit() && baseline.generation == host.getEditGeneration())
    {
        bool orderChanged = false;

        // The ops are replayed in sequence because each position counts in the list as the ops
        // before it left it: an erase at 2 followed by an insert at 2 puts the new entry in the
        // old one's place.
        for (const auto& op : opsSinceBaseline)
        {
            if (op.kind == ListOp::insert)
            {
                baseline.entries.insert (op.pos, { op.id, op.text });
                ++baseline.ids[op.id];
                orderChanged = true;
            }
            else if (op.kind == ListOp::erase)
            {
                baseline.entries.erase (op.pos);

                // ids counts occurrences, so an id that is listed twice stays known until its
                // second entry goes.
                if (--baseline.ids[op.oldId] <= 0)
                    baseline.ids.erase (op.oldId);

                orderChanged = true;
            }
            else
            {
                baseline.entries[op.pos] = { op.id, op.text };

                // A replacement under the same id changes only the text, which leaves both the
                // counts and the id index good.
                if (op.id != op.oldId)
                {
                    ++baseline.ids[op.id];

                    if (--baseline.ids[op.oldId] <= 0)
                        baseline.ids.erase (op.oldId);

                    orderChanged = true;
                }
            }
        }

        if (orderChanged)
            baseline.indexCurrent = false;

        // If the lengths disagree, the replay is not accepted and the list is copied below.
        replayed = baseline.entries.size() == listEntries.size();
    }

    if (! replayed)
    {
        // The usual case keeps the order, so the id index stays as it is.
        if (! (baseline.valid && listOrderMatchesBaseline()))
        {
            baseline.entries.clear();
            baseline.entries.reserve (listEntries.size());

            for (const auto& e : listEntries)
                baseline.entries.push_back ({ e.id, e.text });

            baseline.indexCurrent = false;
        }
        else
        {
            for (size_t i = 0; i < listEntries.size(); ++i)
                baseline.entries[i].text = listEntries[i].text;
        }

        // Counted afresh because a replay that was not accepted may already have altered the
        // counts.
        baseline.ids.clear();

        for (const auto& b : baseline.entries)
            ++baseline.ids[b.id];
    }

    baseline.valid = true;
    baseline.edit = host.getEdit();
    baseline.generation = host.getEditGeneration();
    baseline.sequence = sequence;

    // The ops start over empty, so they cover the way from this new baseline for as long as the
    // list model stays valid.
    opsSinceBaseline.clear();
    opsCoverBaseline = listModelValid;
    baselineIdsUnique = idsUnique();
}

RegionListSyncResult RegionListSync::writeFullSync (std::uint64_t sequence)
{
    RegionListSyncResult result;
    result.full = true;
    result.sequence = sequence;
    result.upserts = static_cast<int> (listEntries.size());

    // Written straight from the region texts, in one allocation: the list is the
    // largest text the page receives.
    size_t size = 48;

    for (const auto& e : listEntries)
        size += e.text->size() + 1;

    auto& t = result.text;
    // The fixed parts take at most 38 characters, a 20-digit sequence included, so the 48 set
    // aside above is enough and the appends do not reallocate.
    t.reserve (size);
    t += "{\"seq\":";
    appendUInt (t, sequence);
    t += ",\"full\":[";
    appendEntryTexts (t);
    t += "]}";

    takeBaseline (sequence);
    return result;
}

// Uses the tracked changes when they are available and valid, and otherwise compares the list with
// the baseline entry by entry. The sequence number is raised on each call, whichever form the
// result takes.
RegionListSyncResult RegionListSync::buildRegionListDelta()
{
    refreshDirtyRegions();
    const auto sequence = ++sequenceCounter;

    if (! (baseline.valid && baseline.edit == host.getEdit() && baseline.generation == host.getEditGeneration()))
        return writeFullSync (sequence);

    if (canTrackDelta())
    {
        if (const auto tracked = computeTrackedDelta(); tracked.valid)
        {
            std::vector<const ListEntry*> upserts;
            upsertsTracked (tracked, upserts);
            size_t upsertBytes = 0;

            for (const auto* e : upserts)
                upsertBytes += e->text->size();

            // Brackets and commas come to one more than the number of entries: three entries need
            // two brackets and two commas. An empty list is just the two brackets.
            const auto fullBytes = (listEntries.empty() ? 2 : listEntries.size() + 1) + totalTextBytes;

            // A delta is given up once the changed texts exceed half of the full list: of 1000
            // bytes, 500 still go as a delta and 501 make a full sync.
            if (fullBytes < 2 * upsertBytes)
                return writeFullSync (sequence);

            std::vector<const juce::String*> removed;

            // The pointers refer to ids owned by tracked, so the delta has to be written before
            // this block ends.
            for (const auto& id : tracked.removed)
                removed.push_back (&id);

            return writeDelta (sequence, tracked.sameOrder, upserts, upsertBytes, removed);
        }
    }

    const bool sameOrder = listOrderMatchesBaseline();
    std::vector<const ListEntry*> upserts;
    size_t upsertBytes = 0, fullBytes = listEntries.empty() ? 2 : listEntries.size() + 1;

    // Which baseline entries the current list still has: when it has them all, nothing
    // was removed and the id set below is not needed.
    std::vector<bool> baselineSeen (sameOrder ? 0 : baseline.entries.size(), false);
    size_t baselineSeenCount = 0;

    for (size_t i = 0; i < listEntries.size(); ++i)
    {
        const auto& e = listEntries[i];

        if (e.text == nullptr)
            return writeFullSync (sequence);

        fullBytes += e.text->size();
        const std::shared_ptr<const std::string>* base = nullptr;

        // With the order unchanged, position i holds the same id on both sides and the id index is
        // not needed.
        if (sameOrder)
        {
            base = &baseline.entries[i].text;
        }
        else if (const auto index = baseline.find (e.id); index < baseline.entries.size())
        {
            base = &baseline.entries[index].text;

            // Each baseline entry is counted once, however often the list repeats its id;
            // otherwise repeats could make up for a removed region and hide it.
            if (! baselineSeen[index])
            {
                baselineSeen[index] = true;
                ++baselineSeenCount;
            }
        }

        // Equal pointers settle most of the work without reading. The texts are compared only when
        // the pointers differ, so a region rebuilt to the same text is not sent.
        if (base == nullptr || (*base != e.text && **base != *e.text))
        {
            upserts.push_back (&e);
            upsertBytes += e.text->size();
        }
    }

    if (fullBytes < 2 * upsertBytes)
        return writeFullSync (sequence);

    std::vector<const juce::String*> removed;

    if (! sameOrder && baselineSeenCount < baseline.entries.size())
    {
        std::unordered_set<juce::String> currentIds;
        currentIds.reserve (listEntries.size());

        for (const auto& e : listEntries)
            currentIds.insert (e.id);

        for (const auto& b : baseline.entries)
            if (currentIds.count (b.id) == 0)
                removed.push_back (&b.id);
    }

    return writeDelta (sequence, sameOrder, upserts, upsertBytes, removed);
}

// Writes, for example, {"seq":8,"base":7,"upserts":[...],"removed":["x"]}, where base is the
// sequence the changes apply to. An "order" array follows only when the order differs from the
// baseline's.
RegionListSyncResult RegionListSync::writeDelta (std::uint64_t sequence, bool sameOrder, const std::vector<const ListEntry*>& upserts,
                                                size_t upsertBytes, const std::vector<const juce::String*>& removed)
{
    RegionListSyncResult result;
    result.sequence = sequence;
    result.upserts = static_cast<int> (upserts.size());
    result.removed = static_cast<int> (removed.size());

    auto& t = result.text;
    // Sized to what is written: the order alone is tens of kilobytes on a large
    // session, and a loose guess goes to the system allocator on every edit.
    size_t removedBytes = 0;

    for (const auto* id : removed)
        removedBytes += static_cast<size_t> (id->getNumBytesAsUTF8()) + 8;

    // updateOrderTexts is called here, before appendOrderText, and only when an order will be
    // written; its result is the room set aside for that order.
    t.reserve (upsertBytes + upserts.size() + removedBytes + 64 + (sameOrder ? 0 : updateOrderTexts()));
    t += "{\"seq\":";
    appendUInt (t, sequence);
    t += ",\"base\":";
    appendUInt (t, baseline.sequence);
    t += ",\"upserts\":[";

    for (size_t i = 0; i < upserts.size(); ++i)
    {
        if (i > 0)
            t += ',';

        t += *upserts[i]->text;
    }

    t += "],\"removed\":[";

    for (size_t i = 0; i < removed.size(); ++i)
    {
        if (i > 0)
            t += ',';

        json::appendQuoted (t, *removed[i]);
    }

    t += ']';

    if (! sameOrder)
    {
        t += ",\"order\":[";
        appendOrderText (t);

        t += ']';
    }

    t += '}';

    // Comes last, because the text above needs the old baseline's sequence and removed may point
    // at ids inside its entries.
    takeBaseline (sequence);
    return result;
}

// Text equal to the list itself takes the delta route. Other text, such as a list with live rows,
// is sent whole.
RegionListSyncResult RegionListSync::buildRegionListSync (const std::string& givenListText)
{
    refreshDirtyRegions();

    // The reference handed out by getRegionListJson is recognised by its address, without joining
    // or comparing the text.
    if (&givenListText == &listText || givenListText == getRegionListJson())
        return buildRegionListDelta();

    RegionListSyncResult result;
    result.full = true;
    result.sequence = ++sequenceCounter;
    result.text = "{\"seq\":";
    appendUInt (result.text, result.sequence);
    result.text += ",\"full\":";
    result.text += givenListText;
    result.text += '}';

    // The given text did not come from listEntries, so there are no entries to compare the next
    // list with and the baseline is reset.
    baseline = {};
    baseline.sequence = result.sequence;
    return result;
}

void RegionListSync::resyncRegionList()
{
    baseline = {};
}

// Makes the same comparison as buildRegionListDelta but writes nothing and leaves the baseline as
// it is, so it can be asked repeatedly before a push.
bool RegionListSync::regionListDiffersFromBaseline()
{
    refreshDirtyRegions();

    if (! baseline.valid || baseline.edit != host.getEdit() || baseline.generation != host.getEditGeneration())
        return true;

    if (canTrackDelta())
    {
        if (const auto tracked = computeTrackedDelta(); tracked.valid)
        {
            std::vector<const ListEntry*> upserts;
            // Only whether there are upserts matters here; the collected entries are discarded.
            return ! tracked.sameOrder || upsertsTracked (tracked, upserts);
        }
    }

    if (! listOrderMatchesBaseline())
        return true;

    for (size_t i = 0; i < listEntries.size(); ++i)
    {
        const auto& text = listEntries[i].text;
        const auto& base = baseline.entries[i].text;

        // A missing text on either side counts as a difference, which also keeps the comparison
        // from reading through a null pointer.
        if (text == nullptr || base == nullptr || (base != text && *base != *text))
            return true;
    }

    return false;
}

} // namespace ostrevane::regions
