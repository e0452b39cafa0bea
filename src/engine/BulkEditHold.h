#pragma once

#include "te/Edit.h"
#include "te/playback/TransportControl.h"

#include <memory>

namespace ostrevane::engine
{

//==============================================================================
/** Holds back the playback graph rebuilds of one Edit while the page applies many
    changes in a row; the rebuilds asked for meanwhile happen once when it goes.

    Beginning while held only moves its times (holds do not nest: one end releases
    it), and a playing or recording transport is never held. Ending counts the graph
    rebuilds the hold saw (-1 when either end had no playback context).

    Message thread only. The Edit must outlive the hold: end it before the Edit goes.
*/
class BulkEditHold
{
public:
    BulkEditHold() = default;
    ~BulkEditHold();

    /** Takes a hold on the Edit's transport (unless it plays or records); false when
        no hold was taken or moved. */
    bool begin (te::Edit&, juce::int64 nowMs);

    /** Releases the hold, if any, and records the rebuilds it saw. */
    void end();

    bool isHeld() const noexcept                        { return held != nullptr; }

    void noteActivity (juce::int64 nowMs) noexcept      { lastActivityMs = nowMs; }
    juce::int64 getLastActivityMs() const noexcept      { return lastActivityMs; }
    juce::int64 getStartMs() const noexcept             { return startMs; }
    int getRebuildsDuringLastHold() const noexcept      { return rebuildsDuringLastHold; }

    /** The graph rebuilds an Edit's playback context has made so far; -1 without one. */
    static int currentRebuildCount (te::Edit&);

private:
    struct Held
    {
        explicit Held (te::Edit& e) : edit (e), inhibitor (e.getTransport()) {}

        te::Edit& edit;
        te::TransportControl::ReallocationInhibitor inhibitor;
        int rebuildsAtStart = -1;
    };

    std::unique_ptr<Held> held;
    juce::int64 startMs = 0, lastActivityMs = 0;
    int rebuildsDuringLastHold = -1;

    JUCE_DECLARE_NON_COPYABLE (BulkEditHold)
};

} // namespace ostrevane::engine
