#pragma once

#include "platform/http/HttpClient.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace ostrevane::services
{

/** The registry of live downloads and uploads, with a watchdog that cancels a
    transfer that stops moving data, so that a stuck connection ends with a precise
    answer instead of holding its thread.

    A transfer registers for its whole life (a Transfer made beside its stream). The
    watchdog wakes every pollPeriodMs and cancels a transfer that made no progress for
    noDataLimitMs (while the request body is sent or the answer read), or for
    noAnswerLimitMs after the last request byte (waiting for the answer). cancelAll()
    cancels every live transfer at once and every later one as it registers (the
    window's teardown). Thread-safe.
*/
class NetworkTransfers
{
public:
    enum class CancelReason : std::int32_t { none = 0, finished = 1, shutdown = 2, stalled = 3 };

    struct Limits
    {
        int noDataLimitMs = 15000, noAnswerLimitMs = 20000, pollPeriodMs = 250;
    };

    /** Milliseconds on a monotonic clock; empty: the process's own. */
    using Clock = std::function<double()>;

    NetworkTransfers();
    explicit NetworkTransfers (Limits limits, Clock clock = {});
    ~NetworkTransfers();

    /** One transfer's watch, made beside its stream and never outliving it. */
    class Transfer final : public platform::HttpStream::Listener
    {
    public:
        Transfer (NetworkTransfers& owner, platform::HttpStream& stream);
        ~Transfer() override;

        /** Request-body progress from the HTTP layer. */
        bool postDataSendProgress (platform::HttpStream&, juce::int64 sent, juce::int64 total) override;

        /** Body bytes received so far (a download's read loop). */
        void noteReceived (juce::int64 done);

        /** Sets the reason once (from none); false when one was already set. */
        bool requestCancel (CancelReason reason);

        NetworkTransfers& owner;
        platform::HttpStream& stream;
        std::atomic<juce::int64> bytesMoved { -1 }, totalBytes { -1 };
        std::atomic<double> lastActivityMs { 0 }, cancelledAtMs { 0 };
        std::atomic<bool> requestSent { false };
        std::atomic<CancelReason> cancelReason { CancelReason::none };

        JUCE_DECLARE_NON_COPYABLE (Transfer)
    };

    /** Cancels every live transfer, and every transfer registered from now on. */
    void cancelAll();

    /** Stops the watchdog and forgets the live list (the registry's end). */
    void shutdown();

    /** The answer of a cancelled or stalled transfer; noun is "Download" or "Upload". */
    juce::var describeCancelledTransfer (const juce::String& noun, const Transfer&) const;

    const Limits limits;

    double nowMs() const   { return clock(); }

private:
    void add (Transfer&);
    void remove (Transfer&);
    void watchdogLoop();

    const Clock clock;
    std::mutex lock;
    std::condition_variable wakeUp;
    std::vector<Transfer*> live;
    bool shuttingDown = false, stopWatchdog = false;
    std::thread watchdog;

    JUCE_DECLARE_NON_COPYABLE (NetworkTransfers)
};

} // namespace ostrevane::services
