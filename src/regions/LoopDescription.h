#pragma once

namespace ostrevane::midirec
{

/** What a stopped take knew of the loop: whether the playhead wrapped, the loop's ends
    in ticks and the timeline position the playhead would have reached without
    wrapping (seconds; -1 when unknown). */
struct LoopDescription
{
    bool wrapped = false;
    double startTicks = 0.0, endTicks = 0.0;
    double unloopedEndSeconds = -1.0;
};

} // namespace ostrevane::midirec
