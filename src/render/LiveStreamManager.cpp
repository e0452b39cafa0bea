/*
 * Each live stream is an entry in a map on the message thread plus a locked record that its fetch
 * thread fills through three callbacks. A 100 ms timer copies that record, turns newly arrived
 * frames into peak buckets and reports them, then starts a waiting play once audio can be read.
 * Closing a stream removes its entry at once but moves its fetcher to a retired list, where the
 * timer frees it after its thread has ended. The timer therefore has to run while either list
 * holds something.
 */
#include "render/LiveStreamManager.h"
#include "base/JsonReader.h"

#include <cmath>

namespace ostrevane::render
{

bool isAllowedLiveStreamUrl (const juce::String& url)
{
    if (url.startsWithIgnoreCase ("https://"))
        return true;

    if (! url.startsWithIgnoreCase ("http://"))
        return false;

    const auto rest = url.substring (7);

    for (auto host : { "127.0.0.1", "localhost" })
        if (rest.startsWithIgnoreCase (host))
        {
            // What follows the host name must be the end, a colon or a slash, so a longer name
            // that merely begins the same is refused: "localhost:8080/a" leaves ":8080/a" and
            // passes, "localhostx/a" leaves "x/a" and does not.
            const auto after = rest.substring ((int) std::strlen (host));
            if (after.isEmpty() || after.startsWithChar (':') || after.startsWithChar ('/'))
                return true;
        }

    return false;
}

LiveStreamManager::LiveStreamManager (StreamingPreviewPlayer& playerToUse, EventCallback callback)
    : player (playerToUse), onEvent (std::move (callback))
{
}

LiveStreamManager::~LiveStreamManager()
{
    // Moves the open fetchers into the retired list, which may start the timer again; that is why
    // the timer is stopped last.
    closeAll();
    retired.clear();   // each cancels and joins its thread
    stopTimer();
}

juce::String LiveStreamManager::open (OpenRequest request)
{
    const auto id = "ls-" + juce::String (nextStreamNumber++);
    // The callbacks share ownership of this record, so a fetch thread that outlives its closed
    // entry still has somewhere to write.
    auto shared = std::make_shared<Shared>();

    LiveStreamFetcher::Callbacks callbacks;
    callbacks.bufferCreated = [shared] (std::shared_ptr<LiveAudioBuffer> b)
    {
        const std::lock_guard hold (shared->lock);
        shared->buffer = std::move (b);
    };
    callbacks.header = [shared] (const juce::String& text)
    {
        const std::lock_guard hold (shared->lock);
        shared->header = text;
    };
    callbacks.completed = [shared] (bool ok, int status, const juce::String& message)
    {
        const std::lock_guard hold (shared->lock);
        shared->done = true;
        shared->ok = ok;
        shared->status = status;
        shared->message = message;
    };

    // References into a std::map survive the insertion and removal of other elements, so this one
    // stays usable while streams come and go.
    auto& entry = streams[id];
    entry.request = std::move (request);
    entry.shared = shared;
    entry.fetcher = std::make_unique<LiveStreamFetcher> (entry.request.kind, entry.request.url, entry.request.headers,
                                                         entry.request.body, entry.request.timeoutMs, callbacks,
                                                         httpClient != nullptr ? *httpClient : platform::CurlHttpClient::shared(),
                                                         makeAacDecoder);
    try
    {
        entry.fetcher->start();
    }
    catch (...)
    {
        // The id is used up all the same: if "ls-1" fails here, the next stream is "ls-2".
        streams.erase (id);
        throw;
    }

    // The thread has only just started, so this normally finds no audio and leaves the play
    // pending for the timer.
    if (entry.request.autoPlay)
        startPlayback (id, entry, 0.0);

    // Starting a running timer would restart its interval and delay the next tick of the streams
    // already open.
    if (! isTimerRunning())
        startTimer (100);

    return id;
}

bool LiveStreamManager::play (const juce::String& id, double seconds)
{
    const auto found = streams.find (id);

    if (found == streams.end())
        return false;

    startPlayback (id, found->second, seconds);
    return true;
}

void LiveStreamManager::startPlayback (const juce::String& id, Entry& entry, double seconds)
{
    // Stopping the other stream may also close and erase it; the entry passed in belongs to a
    // different id and is not affected.
    if (playingId.isNotEmpty() && playingId != id)
        stopPlayback();

    if (entry.buffer == nullptr)
    {
        const std::lock_guard hold (entry.shared->lock);
        entry.buffer = entry.shared->buffer;
    }

    if (entry.buffer == nullptr || entry.buffer->readable() <= 0)
    {
        pendingPlayId = id;
        pendingPlaySeconds = seconds;
        return;
    }

    pendingPlayId = {};
    playingId = id;
    player.start (entry.buffer, seconds);
}

bool LiveStreamManager::playingStreamHasDuration() const
{
    const auto found = streams.find (playingId);

    if (playingId.isEmpty() || found == streams.end() || ! found->second.request.reportsBufferedDuration)
        return false;

    const std::lock_guard hold (found->second.shared->lock);
    return found->second.shared->done;
}

void LiveStreamManager::stopPlayback()
{
    // Taken as a copy, because both ids are cleared before close() runs. With them cleared,
    // close() does not detach the player a second time.
    const auto concerned = playingId.isNotEmpty() ? playingId : pendingPlayId;
    player.detach();
    playingId = {};
    pendingPlayId = {};

    if (const auto found = streams.find (concerned); found != streams.end() && found->second.request.closeWhenStopped)
        close (concerned);
}

void LiveStreamManager::close (const juce::String& id)
{
    const auto found = streams.find (id);

    if (found == streams.end())
        return;

    if (id == playingId || id == pendingPlayId)
    {
        player.detach();
        playingId = {};
        pendingPlayId = {};
    }

    // The fetcher is moved out before the entry is erased; erasing it with the entry would make
    // the message thread wait for the fetch thread.
    retireFetcher (std::move (found->second.fetcher));
    streams.erase (found);
    stopTimerWhenIdle();
}

void LiveStreamManager::closeAll()
{
    player.detach();
    playingId = {};
    pendingPlayId = {};

    for (auto& [id, entry] : streams)
        retireFetcher (std::move (entry.fetcher));

    streams.clear();
    stopTimerWhenIdle();
}

void LiveStreamManager::retireFetcher (std::unique_ptr<LiveStreamFetcher> fetcher)
{
    if (fetcher == nullptr)
        return;

    // Only asks the thread to stop. The join comes with the destructor, which
    // reapFinishedFetchers() leaves until the thread has ended.
    fetcher->cancel();
    retired.push_back (std::move (fetcher));

    if (! isTimerRunning())
        startTimer (100);
}

int LiveStreamManager::reapFinishedFetchers()
{
    std::erase_if (retired, [] (const std::unique_ptr<LiveStreamFetcher>& f) { return f->isThreadFinished(); });
    return (int) retired.size();
}

void LiveStreamManager::stopTimerWhenIdle()
{
    if (streams.empty() && retired.empty())
        stopTimer();
}

void LiveStreamManager::timerCallback()
{
    reapFinishedFetchers();

    if (streams.empty() && retired.empty())
        return stopTimer();

    // The ids are copied and looked up again because pushStreamUpdate() can close a finished
    // stream, which would break an iteration over the map itself.
    juce::StringArray ids;
    for (auto& [id, entry] : streams)
        ids.add (id);

    for (auto& id : ids)
        if (const auto found = streams.find (id); found != streams.end())
            pushStreamUpdate (id, found->second);

    if (pendingPlayId.isNotEmpty())
    {
        const auto found = streams.find (pendingPlayId);

        if (found == streams.end())
            pendingPlayId = {};
        else if (found->second.buffer != nullptr && found->second.buffer->readable() > 0)
            startPlayback (pendingPlayId, found->second, pendingPlaySeconds);
    }
}

namespace
{
    juce::var roundedPeakArray (const juce::Array<float>& values, int from, int to)
    {
        juce::Array<juce::var> out;
        out.ensureStorageAllocated (to - from);

        // Covers from up to but not including to, and rounds to three decimals: 0.12345 becomes
        // 123.45, then 123, then 0.123.
        for (int i = from; i < to; ++i)
            out.add (std::round ((double) values[i] * 1000.0) / 1000.0);

        return out;
    }
}

// Copies the shared record, scans new frames into buckets, sends the unsent buckets, and last
// reports the end of the stream.
void LiveStreamManager::pushStreamUpdate (const juce::String& id, Entry& entry)
{
    juce::String header;
    bool done, ok;
    int status;
    juce::String message;

    {
        // Held just for the copies, so the fetch thread does not wait for the peak scan or the
        // event callback.
        const std::lock_guard hold (entry.shared->lock);
        if (entry.buffer == nullptr)
            entry.buffer = entry.shared->buffer;
        if (! entry.metaSent)
            header = entry.shared->header;
        done = entry.shared->done;
        ok = entry.shared->ok;
        status = entry.shared->status;
        message = entry.shared->message;
    }

    double receivedSec = 0.0;

    if (auto* buffer = entry.buffer.get())
    {
        // Frames in one 0.05 s bucket: 2205 at 44100 Hz.
        const auto bucket = (std::int64_t) std::llround (buffer->getSampleRate() * 0.05);
        // Read before the frame count on purpose: in the other order, frames arriving between the
        // two reads could cut a short bucket before the real end.
        const auto finished = buffer->isFinished() || done;
        const auto readable = buffer->readable();
        // A running stream yields full buckets only: of 5000 readable frames at 44100 Hz, 4410 are
        // scanned. Once it has finished, the remaining 590 form a last short bucket.
        const auto limit = finished ? readable : readable / bucket * bucket;

        // Only the frames that arrived since the last tick are scanned.
        while (entry.peakFramesConsumed < limit)
        {
            const auto end = std::min (entry.peakFramesConsumed + bucket, limit);
            // Starting from zero keeps the minimum at or below 0 and the maximum at or above 0,
            // even when a bucket lies wholly on one side.
            float lMin = 0, lMax = 0, rMin = 0, rMax = 0;

            for (auto f = entry.peakFramesConsumed; f < end; ++f)
            {
                const auto l = (float) buffer->left (f) / 32768.0f, r = (float) buffer->right (f) / 32768.0f;
                lMin = std::min (lMin, l); lMax = std::max (lMax, l);
                rMin = std::min (rMin, r); rMax = std::max (rMax, r);
            }

            entry.leftMin.add (lMin); entry.leftMax.add (lMax);
            entry.rightMin.add (rMin); entry.rightMax.add (rMax);
            entry.peakFramesConsumed = end;
        }

        receivedSec = (double) readable / buffer->getSampleRate();
    }

    const auto count = entry.leftMin.size();

    // The last reported time starts at -1, so the first tick sends an event even before audio has
    // arrived.
    if (header.isNotEmpty() || entry.bucketsSent < count || std::abs (receivedSec - entry.lastReceivedSec) > 1e-6)
    {
        // The body runs at least once, so a header or a changed time goes out without new buckets.
        // Long backlogs are split: 450 buckets become events starting at 0, 200 and 400.
        do
        {
            const auto upTo = std::min (entry.bucketsSent + 200, count);
            auto* data = new juce::DynamicObject();
            data->setProperty ("streamId", id);
            data->setProperty ("receivedSec", receivedSec);
            data->setProperty ("peaksFrom", entry.bucketsSent);
            data->setProperty ("bucketSec", 0.05);
            data->setProperty ("leftMin", roundedPeakArray (entry.leftMin, entry.bucketsSent, upTo));
            data->setProperty ("leftMax", roundedPeakArray (entry.leftMax, entry.bucketsSent, upTo));
            data->setProperty ("rightMin", roundedPeakArray (entry.rightMin, entry.bucketsSent, upTo));
            data->setProperty ("rightMax", roundedPeakArray (entry.rightMax, entry.bucketsSent, upTo));

            if (! entry.metaSent && header.isNotEmpty())
            {
                data->setProperty ("meta", json::parseOrVoid (header));
                entry.metaSent = true;
            }

            entry.bucketsSent = upTo;
            report ("liveStream", juce::var (data));
        }
        while (entry.bucketsSent < count);

        entry.lastReceivedSec = receivedSec;
    }

    // Comes after the peak events of the same tick, so the last short bucket is sent before the
    // end is announced.
    if (done && ! entry.donePushed)
    {
        entry.donePushed = true;
        auto* data = new juce::DynamicObject();
        data->setProperty ("streamId", id);
        data->setProperty ("ok", ok);
        data->setProperty ("status", status);
        data->setProperty ("body", message == "cancelled" ? juce::String() : message);
        report ("liveStreamDone", juce::var (data));

        // Closing the playing or awaited stream would detach the player, so it is only marked here
        // and stopPlayback() closes it later.
        if (id == playingId || id == pendingPlayId)
            entry.request.closeWhenStopped = true;
        else
            close (id);
    }
}

} // namespace ostrevane::render
