/*
 * Exercises the job table on its own, with no host or manager around it. One test covers ids and
 * regions that are claimed twice, the other what cancelling everything counts.
 */
#include "regions/RegionJobs.h"

#include <gtest/gtest.h>

namespace
{
using ostrevane::regions::RegionJobs;

TEST (RegionJobTable, ALaterJobUnderTheSameIdOrRegionKeepsItsEntries)
{
    RegionJobs jobs;

    const auto first = jobs.registerJob ("j");
    const auto second = jobs.registerJob ("j");
    jobs.unregisterJob (first);                     // the earlier job ends late
    EXPECT_TRUE (jobs.cancelJob ("j"));
    EXPECT_TRUE (second.isCancelled());
    EXPECT_FALSE (first.isCancelled());

    const auto earlier = jobs.markBusy ("r");
    const auto later = jobs.markBusy ("r");
    // The later markBusy took over the mark, so releasing with the earlier token must leave the
    // region busy.
    jobs.releaseBusy ("r", earlier);
    EXPECT_TRUE (jobs.isRegionBusy ("r"));
    jobs.releaseBusy ("r", later);
    EXPECT_FALSE (jobs.isRegionBusy ("r"));
}

TEST (RegionJobTable, CancellingAllCountsOnlyJobsNotCancelledBefore)
{
    RegionJobs jobs;
    const auto a = jobs.registerJob ("a");
    const auto b = jobs.registerJob ("b");
    const auto unnamed = jobs.registerJob ({});     // not in the table

    EXPECT_TRUE (jobs.cancelJob ("a"));
    // a is already cancelled and the unnamed job is out of reach, which leaves b.
    EXPECT_EQ (jobs.cancelAllJobs(), 1);
    EXPECT_TRUE (b.isCancelled());
    EXPECT_FALSE (unnamed.isCancelled());
    EXPECT_FALSE (jobs.cancelJob ("nope"));
}

} // namespace
