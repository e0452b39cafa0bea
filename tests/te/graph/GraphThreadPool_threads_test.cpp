#include "te/graph/GraphThreadPool.h"

#include <gtest/gtest.h>
#include <atomic>
#include <thread>
#include <vector>

namespace
{
using te::GraphThreadPool;

/** Jobs with dependencies, scheduled the way a graph's blocks are: a job becomes ready
    when the last job it waits for ends. Each job checks, when it runs, that everything
    it waits for has run, and counts its own runs. */
struct JobGraph : GraphThreadPool::Block
{
    explicit JobGraph (std::vector<std::vector<int>> waitsFor)
        : deps (std::move (waitsFor)), dependents (deps.size()),
          pending (deps.size()), runs (deps.size()), ready (deps.size())
    {
        for (size_t j = 0; j < deps.size(); ++j)
            for (auto d : deps[j])
                dependents[(size_t) d].push_back ((int) j);
    }

    void start()
    {
        readWrite = readRead = done = 0;

        for (auto& r : ready)
            r = -1;

        for (size_t j = 0; j < deps.size(); ++j)
        {
            runs[j] = 0;
            pending[j] = (int) deps[j].size();
        }

        for (size_t j = 0; j < deps.size(); ++j)
            if (deps[j].empty())
                push ((int) j);
    }

    void push (int j)
    {
        ready[(size_t) readWrite.fetch_add (1)].store (j);
    }

    bool runNextJob (int participant) noexcept override
    {
        noteParticipant (participant);
        auto i = readRead.load();

        for (;;)
        {
            if (i >= readWrite.load())
                return false;

            const auto job = ready[(size_t) i].load();

            if (job < 0)
                return false;

            if (readRead.compare_exchange_weak (i, i + 1))
            {
                for (auto d : deps[(size_t) job])
                    if (runs[(size_t) d].load() != 1)
                        outOfOrder.fetch_add (1);

                runs[(size_t) job].fetch_add (1);

                for (auto d : dependents[(size_t) job])
                    if (pending[(size_t) d].fetch_sub (1) == 1)
                        push (d);

                done.fetch_add (1);
                return true;
            }
        }
    }

    bool isFinished() const noexcept override   { return done.load() >= (int) deps.size(); }
    int numReadyJobs() const noexcept override  { return readWrite.load() - readRead.load(); }

    // The thread behind each participant number: the first one seen keeps the number.
    void noteParticipant (int participant) noexcept
    {
        if (participant < 0 || participant >= (int) threadOf.size())
        {
            strangeParticipants.fetch_add (1);
            return;
        }

        auto expected = std::thread::id();
        const auto self = std::this_thread::get_id();

        if (! threadOf[(size_t) participant].compare_exchange_strong (expected, self) && expected != self)
            strangeParticipants.fetch_add (1);
    }

    int jobsNotRunOnce() const
    {
        int n = 0;

        for (auto& r : runs)
            n += r.load() != 1 ? 1 : 0;

        return n;
    }

    std::vector<std::vector<int>> deps, dependents;
    std::vector<std::atomic<int>> pending, runs, ready;
    std::atomic<int> readWrite { 0 }, readRead { 0 }, done { 0 }, outOfOrder { 0 };

    // Sized by a test that checks the participants: numbers past the end count as strange.
    std::vector<std::atomic<std::thread::id>> threadOf = std::vector<std::atomic<std::thread::id>> (64);
    std::atomic<int> strangeParticipants { 0 };
};

// N sources summed by one bus, then a master: the shape of a mix.
std::vector<std::vector<int>> mixOf (int tracks)
{
    std::vector<std::vector<int>> deps ((size_t) tracks + 2);

    for (int t = 0; t < tracks; ++t)
        deps[(size_t) tracks].push_back (t);

    deps[(size_t) tracks + 1] = { tracks };
    return deps;
}

std::vector<std::vector<int>> chainOf (int length)
{
    std::vector<std::vector<int>> deps ((size_t) length);

    for (int j = 1; j < length; ++j)
        deps[(size_t) j] = { j - 1 };

    return deps;
}

// Every job of every block runs exactly once and after the jobs it waits for, whatever
// the shape and however many helpers there are, including helpers that fall asleep
// while a long chain runs one job at a time and are woken again as jobs become ready.
TEST (GraphThreadPool, EveryJobRunsOnceAfterWhatItWaitsFor)
{
    struct Case { const char* name; std::vector<std::vector<int>> deps; int threads; };
    const Case cases[] {
        { "one job",            chainOf (1),  3 },
        { "a chain",            chainOf (40), 7 },
        { "a small mix",        mixOf (8),    7 },
        { "a wide mix",         mixOf (256),  7 },
        { "more helpers than work", mixOf (2), 7 },
        { "one helper",         mixOf (64),   1 },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        GraphThreadPool pool (c.threads);
        JobGraph graph (c.deps);

        for (int block = 0; block < 500; ++block)
        {
            graph.start();
            pool.run (graph, pool.getNumThreads());
            ASSERT_EQ (graph.jobsNotRunOnce(), 0) << "block " << block;
        }

        EXPECT_EQ (graph.outOfOrder.load(), 0);
    }
}

// A participant number names the same thread in every block (0 the caller), and only
// the helpers a block asks for take part: graphs rely on it to give each thread the
// same jobs from block to block.
TEST (GraphThreadPool, ParticipantsAreTheSameThreadsInEveryBlock)
{
    struct Case { const char* name; int threads, helpersWanted; };
    const Case cases[] {
        { "every helper",       7, 7 },
        { "fewer than the pool", 7, 3 },
        { "one helper",         4, 1 },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        GraphThreadPool pool (c.threads);
        JobGraph graph (mixOf (64));
        graph.threadOf = std::vector<std::atomic<std::thread::id>> ((size_t) c.helpersWanted + 1);
        graph.threadOf[0] = std::this_thread::get_id();

        for (int block = 0; block < 300; ++block)
        {
            graph.start();
            pool.run (graph, c.helpersWanted);
            ASSERT_EQ (graph.jobsNotRunOnce(), 0) << "block " << block;
        }

        EXPECT_EQ (graph.strangeParticipants.load(), 0);
    }
}

// Two threads running blocks on one pool at once: the one that finds it busy does its
// whole block itself, and both complete.
TEST (GraphThreadPool, ASecondCallerRunsItsBlockAlone)
{
    GraphThreadPool pool (4);
    JobGraph a (mixOf (32)), b (mixOf (32));
    std::atomic<int> failures { 0 };

    auto runMany = [&pool, &failures] (JobGraph& g)
    {
        for (int block = 0; block < 300; ++block)
        {
            g.start();
            pool.run (g, pool.getNumThreads());
            failures += g.jobsNotRunOnce();
        }
    };

    std::thread other ([&] { runMany (b); });
    runMany (a);
    other.join();

    EXPECT_EQ (failures.load(), 0);
    EXPECT_EQ (a.outOfOrder.load() + b.outOfOrder.load(), 0);
}

} // namespace
