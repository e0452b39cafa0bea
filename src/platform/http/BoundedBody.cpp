/*
 * Reads one HTTP response into memory, bounding both its size and its idle time. The caller's
 * thread connects and reads, noting progress after the connect and after each piece, while a
 * second thread sleeps until the idle limit would run out and then cancels the stream, which
 * unblocks the reader. One mutex guards the time stamp and flags they share.
 */
#include "platform/http/BoundedBody.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace ostrevane::platform
{

namespace
{
    /** Cancels the stream when touch() has not been called for the limit. */
    class StallWatch
    {
    public:
        StallWatch (HttpStream& s, int limitMs)
            : stream (s), limit (std::chrono::milliseconds (juce::jmax (1, limitMs))),
              lastProgress (Clock::now()), thread ([this] { run(); })
        {
        }

        ~StallWatch()
        {
            {
                const std::lock_guard guard (lock);
                done = true;
            }

            wake.notify_all();
            thread.join();
        }

        void touch()
        {
            const std::lock_guard guard (lock);
            lastProgress = Clock::now();
        }

        bool hasFired() const
        {
            const std::lock_guard guard (lock);
            return fired;
        }

    private:
        using Clock = std::chrono::steady_clock;

        void run()
        {
            std::unique_lock guard (lock);

            while (! done)
            {
                // touch() does not wake this thread, so the deadline is worked out afresh after
                // each sleep. With a 15000 ms limit and a touch at 10 s, it wakes at 15 s, finds
                // the deadline moved to 25 s and sleeps again.
                const auto deadline = lastProgress + limit;

                if (Clock::now() >= deadline)
                {
                    fired = true;
                    stream.cancel();
                    return;
                }

                wake.wait_until (guard, deadline);
            }
        }

        HttpStream& stream;
        const Clock::duration limit;
        mutable std::mutex lock;
        std::condition_variable wake;
        Clock::time_point lastProgress;
        bool done = false, fired = false;
        // Declared last because run() starts at once and uses the members above.
        std::thread thread;
    };
} // namespace

BodyRead readWholeBody (HttpStream& stream, const BodyLimits& limits)
{
    BodyRead result;
    // Its destructor joins the thread, so no late cancel() reaches the stream after this function
    // returns.
    StallWatch watch (stream, limits.stallLimitMs);

    result.connected = stream.connect (nullptr);

    if (result.connected)
    {
        watch.touch();
        juce::MemoryOutputStream body (result.bytes, false);
        char buffer[16384];

        for (int got; (got = stream.read (buffer, (int) sizeof (buffer))) > 0;)
        {
            watch.touch();

            // Tested before the write: a body of exactly maxBytes passes, one byte more ends the
            // read.
            if ((juce::int64) body.getDataSize() + got > limits.maxBytes)
            {
                result.tooLarge = true;
                stream.cancel();
                break;
            }

            body.write (buffer, (size_t) got);
        }

        body.flush();
    }

    result.stalled = watch.hasFired();

    if (result.tooLarge)
        result.bytes.reset();

    result.broken = result.stalled || result.tooLarge || stream.isRequestHandleClosed();
    return result;
}

} // namespace ostrevane::platform
