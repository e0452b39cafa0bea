/*
 * Keeps a list of the HTTP transfers in progress and cancels those that stop moving. A Transfer
 * enters the list when constructed and leaves it when destroyed; in between, its progress calls
 * stamp the time of last activity, which a single watchdog thread compares with the limits. One
 * lock guards the list and the stop flags, while a transfer's counters are atomics updated without
 * it. Whoever first records a cancel reason also cancels the stream, and describeCancelledTransfer
 * turns the frozen state into the answer.
 */
#include "services/NetworkTransfers.h"

#include "base/MonotonicClock.h"
#include "base/ThreadNames.h"

#include <cmath>

namespace ostrevane::services
{

NetworkTransfers::NetworkTransfers() : NetworkTransfers (Limits {}) {}

NetworkTransfers::NetworkTransfers (Limits l, Clock c)
    : limits (l), clock (c != nullptr ? std::move (c) : Clock ([] { return clock::nowMs(); }))
{
}

NetworkTransfers::~NetworkTransfers()
{
    // The watchdog uses this object's members and must be joined before they go; destroying a
    // std::thread that is still joinable would also end the program.
    shutdown();
}

//==============================================================================
NetworkTransfers::Transfer::Transfer (NetworkTransfers& o, platform::HttpStream& s) : owner (o), stream (s)
{
    // Stamped before joining the list, because the watchdog may examine the transfer as soon as it
    // is in there.
    lastActivityMs = owner.nowMs();
    owner.add (*this);
}

NetworkTransfers::Transfer::~Transfer()
{
    // Waits for the lock, so neither the watchdog nor cancelAll can be using this transfer once
    // its destruction goes on.
    owner.remove (*this);
}

bool NetworkTransfers::Transfer::postDataSendProgress (platform::HttpStream&, juce::int64 sent, juce::int64 total)
{
    if (total > 0)
        totalBytes = total;

    // Only a changed count is progress: a repeated call with the same number does not restart the
    // idle time. With a total of 1000, a call at 400 stamps the time, and the first call at 1000
    // also sets requestSent, which switches the watchdog to the no-answer limit.
    if (bytesMoved.exchange (sent) != sent)
        lastActivityMs = owner.nowMs();

    // From the last request byte on, the transfer waits for the answer.
    if (total >= 1 && sent >= total && ! requestSent.exchange (true))
        lastActivityMs = owner.nowMs();

    return true;
}

void NetworkTransfers::Transfer::noteReceived (juce::int64 done)
{
    if (bytesMoved.exchange (done) != done)
        lastActivityMs = owner.nowMs();
}

bool NetworkTransfers::Transfer::requestCancel (CancelReason reason)
{
    auto expected = CancelReason::none;

    // The exchange succeeds for one caller only, so the first reason stays and the stream is
    // cancelled once, even if the watchdog and a shutdown arrive together.
    if (! cancelReason.compare_exchange_strong (expected, reason))
        return false;

    cancelledAtMs = owner.nowMs();
    return true;
}

//==============================================================================
void NetworkTransfers::add (Transfer& transfer)
{
    const std::lock_guard guard (lock);

    // A transfer that starts after cancelAll or shutdown is cancelled at once instead of running
    // unnoticed.
    if (shuttingDown && transfer.requestCancel (CancelReason::shutdown))
        transfer.stream.cancel();

    live.push_back (&transfer);

    // The thread starts with the first transfer, not with the registry, and is not started again
    // once a shutdown has begun.
    if (! watchdog.joinable() && ! stopWatchdog)
        watchdog = std::thread ([this] { watchdogLoop(); });

    wakeUp.notify_all();
}

void NetworkTransfers::remove (Transfer& transfer)
{
    const std::lock_guard guard (lock);
    std::erase (live, &transfer);
}

void NetworkTransfers::cancelAll()
{
    const std::lock_guard guard (lock);
    shuttingDown = true;

    // Cancelling under the lock keeps each transfer alive meanwhile, since its destructor must
    // take the same lock to leave the list.
    for (auto* transfer : live)
        if (transfer->requestCancel (CancelReason::shutdown))
            transfer->stream.cancel();
}

void NetworkTransfers::shutdown()
{
    {
        const std::lock_guard guard (lock);
        shuttingDown = true;
        stopWatchdog = true;
        live.clear();
        wakeUp.notify_all();
    }

    // Joined outside the lock, which the watchdog needs in order to see the stop flag and finish.
    // A thread cannot join itself, hence the id check; a second call finds nothing to join.
    if (watchdog.joinable() && watchdog.get_id() != std::this_thread::get_id())
        watchdog.join();
}

void NetworkTransfers::watchdogLoop()
{
    threads::setCurrentThreadName ("OV Transfer Watchdog");
    std::unique_lock guard (lock);

    while (! stopWatchdog)
    {
        if (limits.pollPeriodMs > 0)
            wakeUp.wait_for (guard, std::chrono::milliseconds (limits.pollPeriodMs));

        // The wait releases the lock, so the flag may have been set meanwhile. An early wake-up
        // merely causes an extra check.
        if (stopWatchdog)
            break;

        const auto now = nowMs();

        for (auto* transfer : live)
        {
            if (transfer->cancelReason.load() != CancelReason::none)
                continue;

            const auto limit = transfer->requestSent.load() ? limits.noAnswerLimitMs : limits.noDataLimitMs;

            // Reaching the limit is enough: with a limit of 5000 and last activity at 12000, a
            // check at 16999 passes and one at 17000 cancels.
            if (now - transfer->lastActivityMs.load() >= limit && transfer->requestCancel (CancelReason::stalled))
                transfer->stream.cancel();
        }
    }
}

//==============================================================================
namespace
{
    juce::String oneDecimal (double value)
    {
        return juce::String (std::round (value * 10.0) / 10.0, 1);
    }
}

juce::var NetworkTransfers::describeCancelledTransfer (const juce::String& noun, const Transfer& transfer) const
{
    const bool wasStalled = transfer.cancelReason.load() == CancelReason::stalled;
    const bool awaitingAnswer = transfer.requestSent.load();
    const auto phase = awaitingAnswer ? juce::String ("awaitingAnswer") : juce::String ("body");
    const auto moved = juce::jmax ((juce::int64) 0, transfer.bytesMoved.load());
    const auto total = transfer.totalBytes.load();
    const auto cancelledAt = transfer.cancelledAtMs.load();
    // Idle time runs up to the cancel, not to this call, so 61240 ms gives 61.2. It is 0 while no
    // cancel time is recorded, which can briefly follow the reason being set.
    const auto idle = cancelledAt > 0 ? std::round ((cancelledAt - transfer.lastActivityMs.load()) / 1000.0 * 10.0) / 10.0 : 0.0;

    const auto detail = " [phase=" + phase + " moved=" + juce::String (moved) + "/" + juce::String (total)
                      + " idle=" + oneDecimal (idle) + "s]";

    juce::String error;

    // Any reason other than a stall reads as "cancelled". The stall texts quote the configured
    // limit, while the measured idle time stands in the bracketed detail.
    if (! wasStalled)
        error = noun + " cancelled";
    else if (awaitingAnswer)
        error = noun + " stalled: no response " + oneDecimal (limits.noAnswerLimitMs / 1000.0) + " s after the last byte was sent" + detail;
    else
        error = noun + " stalled: no data moved for " + oneDecimal (limits.noDataLimitMs / 1000.0) + " s" + detail;

    auto* answer = new juce::DynamicObject();
    answer->setProperty ("success", false);
    answer->setProperty ("reason", wasStalled ? "stalled" : "cancelled");
    answer->setProperty ("phase", phase);
    answer->setProperty ("bytesMoved", moved);
    answer->setProperty ("totalBytes", total);
    answer->setProperty ("secondsSinceProgress", idle);
    answer->setProperty ("error", error);
    return juce::var (answer);
}

} // namespace ostrevane::services
