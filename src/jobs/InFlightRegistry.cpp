#include "jobs/InFlightRegistry.h"

#include <algorithm>
#include <vector>

namespace ostrevane::jobs
{

InFlightRegistry::InFlightRegistry (Clock clockToUse)
    : clock (clockToUse ? std::move (clockToUse) : Clock (&juce::Time::getMillisecondCounterHiRes))
{
}

InFlightRegistry::Completion InFlightRegistry::track (const juce::String& id, const juce::String& method,
                                                      double now, Completion completion, Post post)
{
    if (id.isEmpty())
        return completion;

    registerRequest (id, method, now);

    // The wrapper may run on a worker, so it never touches the registry itself: the
    // update goes through post, and goes first, so that a reply produced on the
    // message thread has already left the registry when the caller's completion runs.
    return [id, registeredIn = generation, completion = std::move (completion), post = std::move (post)] (juce::var reply)
    {
        if (post)
            post ([id, registeredIn] (InFlightRegistry& registry) { registry.completeRequest (id, registeredIn); });

        if (completion)
            completion (std::move (reply));
    };
}

void InFlightRegistry::registerRequest (const juce::String& id, const juce::String& method, double now)
{
    if (id.isEmpty())
        return;

    // A busy period starts: its first report is due a full interval from now.
    if (entries.empty())
        lastReportAt = now;

    Entry entry;
    entry.method = method;
    entry.startedAt = now;
    entry.sequence = nextSequence++;
    entry.generation = generation;

    entries.insert_or_assign (id, std::move (entry));
}

InFlightRegistry::Job InFlightRegistry::laneJob (const juce::String& id, const juce::String& lane, Job job)
{
    if (! job)
        return job;

    auto found = entries.find (id);

    if (found == entries.end() || found->second.generation != generation)
        return job;

    auto state = std::make_shared<JobState>();
    found->second.lane = lane;
    found->second.job = state;

    return [state, jobClock = clock, job = std::move (job)]
    {
        state->startedAt.store (jobClock());
        job();
        state->finished.store (true);
    };
}

void InFlightRegistry::beginNewPage()
{
    ++generation;
    entries.clear();
}

void InFlightRegistry::completeRequest (const juce::String& id, juce::int64 registeredIn)
{
    auto found = entries.find (id);

    if (found == entries.end())
        return;

    const auto expected = registeredIn < 0 ? generation : registeredIn;

    // Same id, other page: that entry is another request's.
    if (found->second.generation != expected)
        return;

    entries.erase (found);
}

//==============================================================================
namespace
{
    /** Fills report chunks item by item, closing a chunk before the item that would
        take its cost over the budget. The costs approximate each item's share of the
        JSON text; the fixed keys of a chunk are not counted. */
    class ReportChunker
    {
    public:
        void addRunning (const juce::String& id, juce::int64 ms)
        {
            const auto cost = (juce::int64) id.length() + 24;
            closeIfOverBudget (cost);
            count += cost;

            auto* item = new juce::DynamicObject();
            item->setProperty ("id", id);
            item->setProperty ("ms", ms);
            running.add (juce::var (item));
        }

        /** A lane's queued ids, split over chunks when they do not fit. */
        void addQueuedGroup (const juce::String& behind, const juce::StringArray& ids)
        {
            openBehind = behind;

            for (const auto& id : ids)
            {
                auto cost = queuedCost (id);

                if (count + cost > InFlightRegistry::reportChunkBudget && holdsAnything())
                {
                    closeQueuedGroup();
                    closeReportChunk();
                    cost = queuedCost (id);
                }

                count += cost;
                openIds.add (id);
            }

            closeQueuedGroup();
        }

        void addHeld (const juce::String& id)
        {
            const auto cost = (juce::int64) id.length() + 3;
            closeIfOverBudget (cost);
            count += cost;
            held.add (id);
        }

        juce::Array<juce::var> finish()
        {
            if (! running.isEmpty() || ! queued.isEmpty() || ! held.isEmpty())
                closeReportChunk();

            return std::move (chunks);
        }

    private:
        juce::int64 queuedCost (const juce::String& id) const
        {
            const auto opening = openIds.isEmpty() ? (juce::int64) openBehind.length() + 27 : 3;
            return opening + id.length();
        }

        bool holdsAnything() const noexcept
        {
            return ! running.isEmpty() || ! queued.isEmpty() || ! openIds.isEmpty() || ! held.isEmpty();
        }

        void closeIfOverBudget (juce::int64 cost)
        {
            if (count + cost > InFlightRegistry::reportChunkBudget && holdsAnything())
                closeReportChunk();
        }

        void closeQueuedGroup()
        {
            if (openIds.isEmpty())
                return;

            auto* group = new juce::DynamicObject();
            group->setProperty ("behind", openBehind);
            group->setProperty ("ids", std::move (openIds));
            queued.add (juce::var (group));
            openIds = {};
        }

        void closeReportChunk()
        {
            auto* chunk = new juce::DynamicObject();
            chunk->setProperty ("running", std::move (running));
            chunk->setProperty ("queued", std::move (queued));
            chunk->setProperty ("held", std::move (held));
            chunks.add (juce::var (chunk));

            running = {};
            queued = {};
            held = {};
            count = 0;
        }

        juce::Array<juce::var> running, queued, held, openIds, chunks;
        juce::String openBehind;
        juce::int64 count = 0;
    };

    struct QueuedGroup
    {
        juce::String lane, behind;
        juce::StringArray ids;
    };
} // namespace

juce::Array<juce::var> InFlightRegistry::buildPendingReport (double now) const
{
    struct Item
    {
        const juce::String* id;
        const Entry* entry;
        double jobStartedAt;
        bool jobFinished;
    };

    std::vector<Item> items;
    items.reserve (entries.size());

    for (const auto& [id, entry] : entries)
    {
        // A worker stores the start before the end; reading them in the other order
        // means a job seen as finished is also seen as started, so no job can look
        // both queued and done.
        const auto finished = entry.job != nullptr && entry.job->finished.load();
        const auto started = entry.job != nullptr ? entry.job->startedAt.load() : -1.0;
        items.push_back ({ &id, &entry, started, finished });
    }

    std::sort (items.begin(), items.end(),
               [] (const Item& a, const Item& b) { return a.entry->sequence < b.entry->sequence; });

    const auto isRunning = [] (const Item& item) { return item.entry->job != nullptr && item.jobStartedAt >= 0.0 && ! item.jobFinished; };
    const auto isQueued  = [] (const Item& item) { return item.entry->job != nullptr && item.jobStartedAt < 0.0 && ! item.jobFinished; };

    ReportChunker chunker;
    std::map<juce::String, juce::String> runningIdOfLane;

    for (const auto& item : items)
    {
        if (! isRunning (item))
            continue;

        // Later jobs of a lane wait behind its earliest running request.
        runningIdOfLane.try_emplace (item.entry->lane, *item.id);

        const auto elapsed = std::max (0.0, now - item.jobStartedAt);
        chunker.addRunning (*item.id, (juce::int64) elapsed);
    }

    std::vector<QueuedGroup> groups;

    for (const auto& item : items)
    {
        if (! isQueued (item))
            continue;

        const auto& lane = item.entry->lane;
        auto group = std::find_if (groups.begin(), groups.end(),
                                   [&] (const QueuedGroup& g) { return g.lane == lane; });

        if (group == groups.end())
        {
            const auto running = runningIdOfLane.find (lane);
            groups.push_back ({ lane, running != runningIdOfLane.end() ? running->second : juce::String(), {} });
            group = std::prev (groups.end());
        }

        group->ids.add (*item.id);
    }

    for (const auto& group : groups)
        chunker.addQueuedGroup (group.behind, group.ids);

    for (const auto& item : items)
        if (item.entry->job == nullptr || item.jobFinished)
            chunker.addHeld (*item.id);

    return chunker.finish();
}

} // namespace ostrevane::jobs
