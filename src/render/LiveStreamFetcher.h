#pragma once

#include "platform/http/HttpClient.h"
#include "render/LiveAudioBuffer.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace ostrevane::render
{

/** Turns AAC bytes into float audio; false once it cannot go on. */
class AacStreamDecoder
{
public:
    virtual ~AacStreamDecoder() = default;

    /** Interleaved float samples, frame count, channels, sample rate. */
    std::function<void (const float*, int, int, double)> onOutput;

    virtual bool decode (const std::uint8_t* bytes, size_t count) = 0;
};

/** The program's own AAC decoder (libavcodec). */
std::unique_ptr<AacStreamDecoder> makeNativeAacDecoder();

/** Downloads one cloud audio stream on a thread of its own ("LiveStreamFetch") into a
    LiveAudioBuffer: the raw 16-bit stereo PCM relay (pcmRelay), ADTS AAC (aac) or the
    framed stream (framed, a POST). The completion runs exactly once, on that thread;
    cancel() may come from any thread and unblocks a waiting connect or read. */
class LiveStreamFetcher
{
public:
    enum Kind { pcmRelay = 0, aac = 1, framed = 2 };

    struct Callbacks
    {
        std::function<void (std::shared_ptr<LiveAudioBuffer>)> bufferCreated;
        std::function<void (const juce::String& headerJson)> header;
        std::function<void (bool ok, int status, const juce::String& message)> completed;
    };

    LiveStreamFetcher (Kind kind, juce::String url, juce::String extraHeaders, juce::String body, int timeoutMs,
                       Callbacks callbacks, platform::HttpClient& client,
                       std::function<std::unique_ptr<AacStreamDecoder>()> makeDecoder = nullptr);
    ~LiveStreamFetcher();

    /** Starts the thread; may throw std::system_error when no thread can be started. */
    void start();

    void cancel();
    bool isThreadFinished() const noexcept      { return threadFinished.load(); }
    bool isCompleted() const noexcept           { return completed.load(); }

    /** The buffer, made on first use; later calls keep the first rate and channels. */
    std::shared_ptr<LiveAudioBuffer> ensureBuffer (double sampleRate, int channels);

private:
    void run();
    void runPcmRelay (platform::HttpStream&);
    void runAac (platform::HttpStream&);
    void runFramed (platform::HttpStream&, const juce::String& contentType, int status);
    void complete (bool ok, int status, const juce::String& message);
    static juce::String readAll (platform::HttpStream&);

    const Kind kind;
    const juce::String url, extraHeaders, body;
    const int timeoutMs;
    Callbacks callbacks;
    platform::HttpClient& client;
    std::function<std::unique_ptr<AacStreamDecoder>()> makeDecoder;

    std::shared_ptr<LiveAudioBuffer> buffer;
    int declaredChannels = 2;
    std::atomic<bool> cancelRequested { false }, completed { false }, threadFinished { false };
    std::mutex streamLock;
    platform::HttpStream* openStream = nullptr;
    std::thread thread;

    JUCE_DECLARE_NON_COPYABLE (LiveStreamFetcher)
};

} // namespace ostrevane::render
