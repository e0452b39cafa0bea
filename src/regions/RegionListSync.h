#pragma once

#include "regions/EditStateWatcher.h"
#include "regions/RegionIndex.h"
#include "regions/RegionListPlan.h"
#include "regions/RegionListTypes.h"

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace te { class Clip; class ClipTrack; class Edit; }

namespace ostrevane::regions
{

class RegionHost;

/** What the region list asks of the one who writes region texts. */
class RegionTextSource
{
public:
    virtual ~RegionTextSource() = default;

    /** The clip's text entry; `previous` (when given) has notes that are still right. */
    virtual RegionTextEntry buildTextEntry (te::Clip&, const RegionTextEntry* previous) = 0;

    /** Bracket a refresh that may build texts. */
    virtual void beginTextPass() {}
    virtual void endTextPass() {}
};

//==============================================================================
/** The page's region list: one cached text per clip, the list in track order and then
    clip order, and the numbered sync texts (full or delta against the last one sent).

    A refresh rebuilds the list when it must and otherwise applies the Edit's changes
    to the changed tracks' entries alone, through a plan worked out first without
    touching the list. The Edit is read through the host at every call, never kept.
    Message thread only; nothing here locks.
*/
class RegionListSync
{
public:
    /** `dataRevision` is the owner's count of changes to region texts that the Edit does
        not show (clip files, peaks files); it outlives the list. */
    RegionListSync (RegionHost&, RegionTextSource&, const std::uint64_t& dataRevision);
    ~RegionListSync();

    /** Brings the cached texts and the list up to date with the Edit. */
    void refreshDirtyRegions();

    const std::string& getRegionListJson();
    std::string getSomeRegionsJson (const juce::StringArray& regionIds, const juce::StringArray& trackIds);

    /** The next sync text: a delta against the last one when that is smaller, else full. */
    RegionListSyncResult buildRegionListDelta();

    /** A full sync carrying `listText` (a delta when it is the current list). */
    RegionListSyncResult buildRegionListSync (const std::string& listText);

    /** The next sync text is full. */
    void resyncRegionList();

    /** The cached list text of one region (after a refresh), or empty. */
    std::string getCachedRegionText (const juce::String& regionId) const;

    /** True when the list differs from what the last sync text carried (or there is no
        usable baseline); refreshes first. */
    bool regionListDiffersFromBaseline();

    /** Clips on the Edit's audio tracks. */
    int getRegionCount() const;

    /** While nothing changed since the list was last written: the first clip in list
        order named by the id (or by the engine item id `number`), null for none; no
        answer while the list is stale or an id is shared. */
    std::optional<te::Clip*> findListedClip (const juce::String& regionId, juce::int64 number) const;

    /** Whether a region has the id, while the list is current; no answer otherwise. */
    std::optional<bool> isIdListed (const juce::String& regionId) const;

    /** The watcher of the Edit's state, once a refresh made it. */
    EditStateWatcher* findWatcher() const noexcept          { return watcher.get(); }

private:
    RegionHost& host;
    RegionTextSource& source;
    const std::uint64_t& dataRevision;
    std::unique_ptr<EditStateWatcher> watcher;

    // Region list: one entry per clip, in track order and then clip order. Each clip
    // track owns a contiguous run of entries (its segment), so that a change on one
    // track rewrites only that run and the entries near the changed bounds.
    struct ListEntry
    {
        juce::String id;
        juce::int64 trackId = 0;
        std::shared_ptr<const std::string> text;
        const std::string* quotedId = nullptr;  ///< its cache entry's, for the order texts
        std::int64_t key = 0;              ///< the clip's item id
        te::Clip* clip = nullptr;          ///< alive while the list is current
        double start = 0.0, end = 0.0;     ///< milliseconds, as the adjacency reads them
    };

    struct Segment
    {
        std::int64_t trackKey = 0;
        te::ClipTrack* track = nullptr;
        size_t first = 0, count = 0;
        std::string orderText;            ///< its quoted ids joined, once written
        bool orderTextCurrent = false;
        size_t orderTextKept = 0;         ///< leading entries whose ids in orderText are still right
        std::vector<size_t> orderTextEnds;    ///< where each entry's id ends in orderText
        std::vector<te::Clip*> clips;         ///< each entry's clip, side by side for quick comparing
    };

    /** A list whose items each live on their own, so that an item arriving or leaving
        shifts only pointers past it: a create costs the same with a thousand regions
        before it in the list as with ten. */
    template <typename Item>
    class IndirectList
    {
    public:
        template <typename Value, typename Base>
        struct Iterator
        {
            Base at;
            Value& operator*() const                    { return **at; }
            Value* operator->() const                   { return at->get(); }
            Iterator& operator++()                      { ++at; return *this; }
            bool operator!= (const Iterator& o) const   { return at != o.at; }
            bool operator== (const Iterator& o) const   { return at == o.at; }
        };

        using Items = std::vector<std::unique_ptr<Item>>;
        using iterator = Iterator<Item, typename Items::iterator>;
        using const_iterator = Iterator<const Item, typename Items::const_iterator>;

        size_t size() const noexcept                    { return items.size(); }
        bool empty() const noexcept                     { return items.empty(); }
        Item& operator[] (size_t i)                     { return *items[i]; }
        const Item& operator[] (size_t i) const         { return *items[i]; }
        iterator begin()                                { return { items.begin() }; }
        iterator end()                                  { return { items.end() }; }
        const_iterator begin() const                    { return { items.begin() }; }
        const_iterator end() const                      { return { items.end() }; }
        void clear()                                    { items.clear(); }
        void reserve (size_t n)                         { items.reserve (n); }
        void push_back (Item item)                      { items.push_back (std::make_unique<Item> (std::move (item))); }
        void insert (size_t pos, Item item)             { items.insert (at (pos), std::make_unique<Item> (std::move (item))); }

        IndirectList& operator= (std::vector<Item>&& from)
        {
            items.clear();
            items.reserve (from.size());

            for (auto& item : from)
                push_back (std::move (item));

            return *this;
        }

        void insert (size_t pos, const std::vector<Item>& from)
        {
            Items made;
            made.reserve (from.size());

            for (const auto& item : from)
                made.push_back (std::make_unique<Item> (item));

            items.insert (at (pos), std::make_move_iterator (made.begin()), std::make_move_iterator (made.end()));
        }

        void erase (size_t pos, size_t count = 1)       { items.erase (at (pos), at (pos + count)); }

    private:
        typename Items::iterator at (size_t pos)        { return items.begin() + static_cast<std::ptrdiff_t> (pos); }
        Items items;
    };

    /** Every entry's text, comma-separated, in list order. */
    void appendEntryTexts (std::string&) const;

    /** The quoted ids of the whole list, joined: the "order" of a delta. */
    void appendOrderText (std::string&);
    size_t updateOrderTexts();    ///< brings each track's part up to date; their bytes

    IndirectList<ListEntry> listEntries;
    std::unordered_map<std::int64_t, RegionTextEntry> textCache;

    // Indexes over the list, kept by every refresh. While two entries share an id the
    // indexes by id are not used.
    bool listModelValid = false;
    std::vector<Segment> segments;
    std::unordered_map<std::int64_t, size_t> segmentOfTrack;
    std::unordered_map<juce::int64, int> segmentOfGroup;            ///< app track id -> segment, -1 when shared
    RegionIndex regionIndex;
    size_t totalTextBytes = 0;
    bool idsUnique() const noexcept                 { return listModelValid && regionIndex.idsUnique(); }

    /** How the list changed since the baseline was taken, entry by entry, in order:
        replayed onto the baseline instead of copying it, and read for the delta. */
    struct ListOp
    {
        enum Kind { insert, erase, replace } kind;
        size_t pos;
        juce::String id, oldId;
        std::shared_ptr<const std::string> text, oldText;
    };

    std::vector<ListOp> opsSinceBaseline;
    bool opsCoverBaseline = false, baselineIdsUnique = false;
    void noteListOp (ListOp);

    /** The entries that may differ from the baseline and the baseline texts of the
        ids that left, worked out from the ops. */
    struct TrackedDelta
    {
        bool valid = false, sameOrder = true;
        std::vector<size_t> touched;                                            ///< list positions, ascending
        std::unordered_map<juce::String, std::shared_ptr<const std::string>> baseTexts;
        std::vector<juce::String> removed;                                      ///< in baseline order
    };

    bool canTrackDelta() const;
    TrackedDelta computeTrackedDelta();
    bool upsertsTracked (const TrackedDelta&, std::vector<const ListEntry*>&) const;

    void updateTextEntry (te::Clip&, std::int64_t key, RegionTextEntry&, bool isNew);
    void rebuildListModel();
    bool listIsCurrent() const;
    /** Applies the changes to the changed tracks' entries alone: false, with the list
        unchanged, when only a full rebuild is right. */
    bool refreshChangedTracks (const EditStateWatcher::Changes&);
    /** Brings the texts of the plan's arriving and changed entries up to date: whether
        any is provisional, or none when the tracks' groups need the whole list. The
        entries whose texts were rebuilt, per planned track, ascending. */
    std::optional<bool> updateChangedTexts (const RegionListRefreshPlan&, std::vector<std::vector<size_t>>& rebuilt);
    void spliceChangedTracks (const RegionListRefreshPlan&, const std::vector<std::vector<size_t>>& rebuilt);
    void addEntriesNearBounds (const Segment&, const std::vector<double>& bounds, std::vector<size_t>& affected) const;
    void rewriteAffectedTexts (size_t segment, size_t firstArrival, size_t arrivals, const std::vector<size_t>& affected,
                               const std::vector<std::pair<size_t, ListEntry>>& before);
    class PlanView;
    std::string adjacencySuffixAt (const Segment&, size_t index) const;
    /** Local indexes, ascending, of the entries whose start (or end) may lie within
        `reach` milliseconds of `ms`, found through the track's sorted clip bounds; empty
        when the segment does not mirror its track clip for clip. */
    std::optional<std::vector<size_t>> entriesWithEdgeNear (const Segment&, double ms, double reach, bool starts) const;
    void countEntry (const ListEntry&, int delta);
    std::string listText;
    bool listTextCurrent = false;

    bool refreshClean = false;
    const te::Edit* refreshEdit = nullptr;
    int refreshGeneration = -1;
    std::uint64_t refreshChangeCount = 0, refreshDataRevision = 0;

    bool cacheValid = false;
    const te::Edit* cacheEdit = nullptr;
    int cacheGeneration = -1;
    std::uint64_t cacheGlobalRevision = 0, cacheDataRevision = 0;

    std::uint64_t sequenceCounter = 0;

    struct Baseline
    {
        bool valid = false;
        const te::Edit* edit = nullptr;
        int generation = -1;
        std::uint64_t sequence = 0;
        struct Entry
        {
            juce::String id;
            std::shared_ptr<const std::string> text;
        };

        IndirectList<Entry> entries;                               ///< in list order
        std::unordered_map<juce::String, size_t> indexOf;          ///< built when first needed
        bool indexCurrent = false;
        std::unordered_map<juce::String, int> ids;                 ///< how often each id is above

        /** The index of the entry with this id, or the size when there is none. */
        size_t find (const juce::String& id);
    } baseline;

    std::uint64_t refreshCount = 0;
    bool listOrderMatchesBaseline() const;

    /** The adjacency keys of each entry; entries of tracks whose regions kept their ids
        and bounds since the last call are marked unchanged and keep their suffix. */
    void computeAdjacency (const std::vector<RegionTextEntry*>&, std::vector<std::string>& suffixes, std::vector<bool>& unchanged);
    std::unordered_map<juce::int64, std::uint64_t> adjacencySignatures;
    RegionListSyncResult writeFullSync (std::uint64_t sequence);
    RegionListSyncResult writeDelta (std::uint64_t sequence, bool sameOrder, const std::vector<const ListEntry*>& upserts,
                                     size_t upsertBytes, const std::vector<const juce::String*>& removed);
    void takeBaseline (std::uint64_t sequence);


    JUCE_DECLARE_NON_COPYABLE (RegionListSync)
};

} // namespace ostrevane::regions
