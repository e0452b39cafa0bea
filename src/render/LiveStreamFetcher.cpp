/*
 * Fetches a live stream over HTTP on a thread of its own and fills a LiveAudioBuffer from it.
 * start() launches run(), which opens the request and picks a reader by kind: plain PCM, AAC
 * through a decoder, or the framed format through CalvoroFrameParser. ensureBuffer() creates the
 * buffer when a reader first needs it, and complete() lets the first outcome through and drops
 * later ones. cancel() works through two things shared with the thread: a flag the read loops
 * test, and a pointer to the open stream guarded by streamLock.
 */
#include "render/LiveStreamFetcher.h"
#include "base/JsonReader.h"
#include "render/LiveStreamThreads.h"

#include "base/ThreadNames.h"
#include "platform/aac/FfmpegAacDecoder.h"
#include "render/CalvoroFrameParser.h"

#include <mutex>
#include <vector>

namespace ostrevane::render
{

namespace
{
    const char* const malformedText = R"({"error":"The music stream was malformed."})";
    const char* const endedEarlyText = R"({"error":"The music stream ended before the song was saved."})";
    const char* const undecodableText = "The live stream could not be decoded.";

    /** Appends the whole 16-bit little-endian frames of bytes, keeping a partial frame in carry. */
    void appendPcm (LiveAudioBuffer& buffer, std::vector<std::uint8_t>& carry, int channels)
    {
        const auto frameBytes = (size_t) (2 * juce::jmax (1, channels));
        // Ten stereo bytes make two frames of four bytes; the last two bytes stay in carry until
        // the next piece completes them.
        const auto frames = carry.size() / frameBytes;
        std::vector<std::int16_t> samples (frames * frameBytes / 2);

        // The low byte comes first: 0x34 0x12 becomes 0x1234.
        for (size_t i = 0; i < samples.size(); ++i)
            samples[i] = (std::int16_t) (carry[2 * i] | carry[2 * i + 1] << 8);

        buffer.append (samples.data(), (int) frames, channels);
        carry.erase (carry.begin(), carry.begin() + (std::ptrdiff_t) (frames * frameBytes));
    }

    class NativeAacDecoder final : public AacStreamDecoder
    {
    public:
        NativeAacDecoder()
        {
            // Looks up onOutput at each call, because runAac() sets it after the decoder has been
            // built. The lambda holds this, so the object must stay where it was constructed.
            decoder.onOutput = [this] (const float* samples, int frames, int channels, double rate)
            {
                if (onOutput != nullptr)
                    onOutput (samples, frames, channels, rate);
            };
        }

        bool decode (const std::uint8_t* bytes, size_t count) override   { return decoder.decode (bytes, count); }

    private:
        platform::FfmpegAacDecoder decoder;
    };
}

std::unique_ptr<AacStreamDecoder> makeNativeAacDecoder()
{
    return std::make_unique<NativeAacDecoder>();
}

LiveStreamFetcher::LiveStreamFetcher (Kind k, juce::String u, juce::String headers, juce::String b, int timeout,
                                      Callbacks c, platform::HttpClient& httpClient,
                                      std::function<std::unique_ptr<AacStreamDecoder>()> decoders)
    : kind (k), url (std::move (u)), extraHeaders (std::move (headers)), body (std::move (b)), timeoutMs (timeout),
      callbacks (std::move (c)), client (httpClient), makeDecoder (std::move (decoders))
{
}

LiveStreamFetcher::~LiveStreamFetcher()
{
    // Must come before the join, which would otherwise wait until the stream ended by itself.
    cancel();

    if (thread.joinable())
        thread.join();
}

namespace livestream
{
    namespace
    {
        std::mutex& starterLock()           { static std::mutex m; return m; }
        ThreadStarter& currentStarter()     { static ThreadStarter starter; return starter; }
    }

    void setFetchThreadStarter (ThreadStarter starter)
    {
        const std::lock_guard hold (starterLock());
        currentStarter() = std::move (starter);
    }

    std::thread startFetchThread (std::function<void()> body)
    {
        ThreadStarter starter;

        {
            const std::lock_guard hold (starterLock());
            // Copied under the lock and called after it is released, so a slow starter, or one
            // that sets another starter, does not block on this mutex.
            starter = currentStarter();
        }

        return starter != nullptr ? starter (std::move (body)) : std::thread (std::move (body));
    }
} // namespace livestream

void LiveStreamFetcher::start()
{
    // The thread uses this object throughout; the join in the destructor keeps the object alive
    // until the thread is done.
    thread = livestream::startFetchThread ([this]
    {
        threads::setCurrentThreadName ("LiveStreamFetch");
        run();
        threadFinished = true;
    });
}

void LiveStreamFetcher::cancel()
{
    // Set before openStream is looked at, while run() publishes the stream before it tests the
    // flag. Whichever side comes first, either this call finds the stream or run() sees the
    // request.
    cancelRequested = true;
    const std::lock_guard hold (streamLock);

    if (openStream != nullptr)
        openStream->cancel();
}

std::shared_ptr<LiveAudioBuffer> LiveStreamFetcher::ensureBuffer (double sampleRate, int channels)
{
    // The first caller fixes the rate and channel count, and later arguments are ignored. A PCM
    // frame that arrives before any header therefore creates a 44100 Hz stereo buffer that a later
    // header does not change.
    if (buffer == nullptr)
    {
        buffer = std::make_shared<LiveAudioBuffer> (sampleRate, channels);

        if (callbacks.bufferCreated != nullptr)
            callbacks.bufferCreated (buffer);
    }

    return buffer;
}

void LiveStreamFetcher::complete (bool ok, int status, const juce::String& message)
{
    // Several paths may report: after runAac() fails to decode, run() still calls this at its end,
    // and that second call does nothing.
    if (completed.exchange (true))
        return;

    // Done before the callback, so whoever is told of the end already finds the buffer marked
    // finished.
    if (buffer != nullptr)
        buffer->markFinished();

    if (callbacks.completed != nullptr)
        callbacks.completed (ok, status, message);
}

juce::String LiveStreamFetcher::readAll (platform::HttpStream& stream)
{
    juce::MemoryOutputStream out;
    char chunk[4096];

    for (int n; (n = stream.read (chunk, sizeof (chunk))) > 0;)
        out.write (chunk, (size_t) n);

    return out.toUTF8();
}

void LiveStreamFetcher::run()
{
    platform::HttpRequest request;
    request.url = url;
    request.method = kind == framed ? "POST" : "GET";
    request.extraHeaders = extraHeaders;

    if (kind == framed)
    {
        request.body = juce::MemoryBlock (body.toRawUTF8(), body.getNumBytesAsUTF8());
        // Without the line break, a header such as "A: b" would run into the Content-Type line
        // that follows.
        if (request.extraHeaders.isNotEmpty() && ! request.extraHeaders.endsWithChar ('\n'))
            request.extraHeaders << "\r\n";
        request.extraHeaders << "Content-Type: application/json\r\n";
    }

    request.connectTimeoutMs = timeoutMs;
    request.maxRedirects = 5;

    auto stream = client.open (request);

    // openStream is a plain pointer to the local stream, so each return path below sets it back to
    // null before the stream is destroyed; otherwise cancel() could call into a dead object.
    const auto publish = [this] (platform::HttpStream* s)
    {
        const std::lock_guard hold (streamLock);
        openStream = s;
    };

    publish (stream.get());

    if (cancelRequested)
    {
        publish (nullptr);
        return complete (false, 0, "cancelled");
    }

    if (stream == nullptr || ! stream->connect (nullptr))
    {
        publish (nullptr);
        return complete (false, stream != nullptr ? stream->statusCode() : 0, cancelRequested ? "cancelled" : "connection failed");
    }

    const auto status = stream->statusCode();

    if (status < 200 || status > 299)
    {
        // Read while the stream is still published, so cancel() can also reach it during a long
        // error body. The body becomes the message of the failure.
        const auto text = readAll (*stream);
        publish (nullptr);
        return complete (false, status, cancelRequested ? juce::String ("cancelled") : text);
    }

    const auto headers = stream->responseHeaders();
    auto contentType = headers["Content-Type"];
    if (contentType.isEmpty())
        contentType = headers["content-type"];

    if (kind == pcmRelay)
        runPcmRelay (*stream);
    else if (kind == aac)
        runAac (*stream);
    else
        runFramed (*stream, contentType, status);

    publish (nullptr);

    // runFramed() reports its own outcome on each of its paths. The other two kinds have no
    // closing frame, so the end of the bytes counts as success unless a cancel was requested.
    if (kind != framed)
        complete (! cancelRequested, status, cancelRequested ? "cancelled" : "");
}

void LiveStreamFetcher::runPcmRelay (platform::HttpStream& stream)
{
    // Created before the first read, so bufferCreated is called even if the stream brings no
    // bytes.
    auto& target = *ensureBuffer (44100, 2);
    std::vector<std::uint8_t> carry;
    std::uint8_t chunk[4096];

    while (! cancelRequested)
    {
        const auto n = stream.read (chunk, sizeof (chunk));

        if (n <= 0)
            break;

        // A read may stop inside a frame: after 4094 bytes, 1023 frames are appended and two bytes
        // wait in carry.
        carry.insert (carry.end(), chunk, chunk + n);
        appendPcm (target, carry, 2);
    }
}

void LiveStreamFetcher::runAac (platform::HttpStream& stream)
{
    auto decoder = makeDecoder != nullptr ? makeDecoder() : makeNativeAacDecoder();

    if (decoder == nullptr)
        return complete (false, 0, undecodableText);

    decoder->onOutput = [this] (const float* samples, int frames, int channels, double rate)
    {
        // The buffer is created with the first decoded output, because its rate and channel count
        // are not known earlier.
        ensureBuffer (rate, channels)->appendFloat (samples, frames, channels);
    };

    std::uint8_t chunk[4096];

    while (! cancelRequested)
    {
        const auto n = stream.read (chunk, sizeof (chunk));

        if (n <= 0)
            break;

        if (! decoder->decode (chunk, (size_t) n))
            return complete (false, 0, undecodableText);
    }
}

void LiveStreamFetcher::runFramed (platform::HttpStream& stream, const juce::String& contentType, int status)
{
    // A good status with another content type means no audio frames follow; the whole body is
    // passed on as the message.
    if (! contentType.startsWithIgnoreCase ("application/x-ostrevane-audio-stream"))
    {
        const auto text = readAll (stream);
        return complete (! cancelRequested, status, text);
    }

    CalvoroFrameParser parser;
    std::vector<std::uint8_t> carry;

    // payload points into the parser's own block, which feed() trims after the callbacks, so the
    // bytes are copied here and the pointer is not kept.
    parser.onFrame = [&] (CalvoroFrameParser::FrameType type, const std::uint8_t* payload, size_t length)
    {
        const auto text = juce::String::fromUTF8 ((const char*) payload, (int) length);

        switch (type)
        {
            case CalvoroFrameParser::FrameType::header:
            {
                const auto json = json::parseOrVoid (text);
                // The declared channel count says how PCM is interleaved, whatever the
                // buffer stores: a 6-channel frame is read six samples at a time.
                if (buffer == nullptr)
                    declaredChannels = juce::jmax (1, (int) json.getProperty ("channels", 2));

                ensureBuffer ((double) json.getProperty ("sampleRate", 44100.0), declaredChannels);
                if (callbacks.header != nullptr)
                    callbacks.header (text);
                break;
            }
            case CalvoroFrameParser::FrameType::pcm:
            {
                auto& target = *ensureBuffer (44100, 2);
                // Cuts an odd last byte, so a payload of 4097 bytes is used as 4096 and whole
                // 16-bit samples remain.
                carry.assign (payload, payload + (length & ~(size_t) 1));
                appendPcm (target, carry, declaredChannels);
                carry.clear();   // a partial frame at the end of a payload is dropped
                break;
            }
            // The parser marks itself finished right after this callback, which ends the read loop
            // below and skips the ended-early answer.
            case CalvoroFrameParser::FrameType::status:
                complete (true, 200, text);
                break;
            case CalvoroFrameParser::FrameType::error:
            {
                const auto json = json::parseOrVoid (text);
                // A frame without a status counts as 500, and its payload is passed on as JSON
                // text on one line.
                complete (false, (int) json.getProperty ("status", 500), juce::JSON::toString (json.getProperty ("payload", {}), true));
                break;
            }
        }
    };

    std::vector<std::uint8_t> chunk (16384);

    while (! cancelRequested && ! parser.isFinished())
    {
        const auto n = stream.read (chunk.data(), (int) chunk.size());

        if (n <= 0)
            break;

        if (! parser.feed (chunk.data(), (size_t) n))
            return complete (false, 502, malformedText);
    }

    // A finished parser has already delivered a status or error frame, and with it the answer.
    // Getting here without one means a cancel or a stream that stopped too soon.
    if (! parser.isFinished())
        complete (false, 0, cancelRequested ? juce::String ("cancelled") : juce::String (endedEarlyText));
}

} // namespace ostrevane::render
