#pragma once

#include "render/LiveStreamFetcher.h"
#include "render/StreamingPreviewPlayer.h"

#include <juce_events/juce_events.h>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

namespace ostrevane::render
{

/** Keeps the cloud live streams the page opens: each is fetched on its own thread,
    played on request through the streaming player, and reported every 100 ms as
    "liveStream" events (seconds received, 0.05 s peak buckets) and once as
    "liveStreamDone". Message thread; fetch threads reach it only through one locked
    record per stream. */
class LiveStreamManager : private juce::Timer
{
public:
    using EventCallback = std::function<void (const juce::String& event, const juce::var& data)>;

    struct OpenRequest
    {
        LiveStreamFetcher::Kind kind = LiveStreamFetcher::pcmRelay;
        juce::String url, headers, body;
        int timeoutMs = 300000;
        bool autoPlay = false, closeWhenStopped = false, reportsBufferedDuration = true;
    };

    LiveStreamManager (StreamingPreviewPlayer& playerToUse, EventCallback callback);
    ~LiveStreamManager() override;

    /** Answers the new stream's id ("ls-1", "ls-2", ...). Throws std::system_error when
        its fetch thread cannot be started (the stream is then forgotten). */
    juce::String open (OpenRequest request);

    /** False when no stream has the id; otherwise plays it (now, or once audio arrives). */
    bool play (const juce::String& id, double seconds);
    void close (const juce::String& id);
    void stopPlayback();

    /** Stops playback and closes every stream. */
    void closeAll();

    /** Frees fetchers whose thread has finished; answers how many are left. */
    int reapFinishedFetchers();

    /** The player holds a buffer, or a play waits for a stream's first audio. */
    bool hasActiveStreams() const noexcept           { return player.hasBuffer() || pendingPlayId.isNotEmpty(); }

    const juce::String& getPlayingId() const noexcept { return playingId; }
    StreamingPreviewPlayer& getPlayer() noexcept     { return player; }

    /** The playing stream's download is complete and its request reports a duration. */
    bool playingStreamHasDuration() const;

    /** Reports one stream event to the window. */
    void report (const juce::String& event, const juce::var& data)
    {
        if (onEvent != nullptr)
            onEvent (event, data);
    }

    /** The HTTP client and AAC decoders streams use (tests point them elsewhere). */
    platform::HttpClient* httpClient = nullptr;
    std::function<std::unique_ptr<AacStreamDecoder>()> makeAacDecoder;

    /** The 0.05 s peak tick, as the timer runs it. */
    void tick()                                      { timerCallback(); }

private:
    struct Shared
    {
        std::mutex lock;
        std::shared_ptr<LiveAudioBuffer> buffer;
        juce::String header;
        bool done = false, ok = false;
        int status = 0;
        juce::String message;
    };

    struct Entry
    {
        OpenRequest request;
        std::shared_ptr<Shared> shared;
        std::unique_ptr<LiveStreamFetcher> fetcher;
        std::shared_ptr<LiveAudioBuffer> buffer;
        bool metaSent = false, donePushed = false;
        std::int64_t peakFramesConsumed = 0;
        int bucketsSent = 0;
        juce::Array<float> leftMin, leftMax, rightMin, rightMax;
        double lastReceivedSec = -1.0;
    };

    void timerCallback() override;
    void startPlayback (const juce::String& id, Entry& entry, double seconds);
    void retireFetcher (std::unique_ptr<LiveStreamFetcher> fetcher);
    void pushStreamUpdate (const juce::String& id, Entry& entry);
    void stopTimerWhenIdle();

    StreamingPreviewPlayer& player;
    EventCallback onEvent;
    std::map<juce::String, Entry> streams;
    std::vector<std::unique_ptr<LiveStreamFetcher>> retired;
    juce::String playingId, pendingPlayId;
    double pendingPlaySeconds = 0;
    int nextStreamNumber = 1;
};

/** "https://..." (any case), or plain http to 127.0.0.1 or localhost followed by the
    end, ":" or "/": the only addresses live streams open. */
bool isAllowedLiveStreamUrl (const juce::String& url);

} // namespace ostrevane::render
