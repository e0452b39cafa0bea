#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace ostrevane::platform
{

/** Decodes an ADTS AAC byte stream that arrives in pieces, with libavcodec's "aac"
    decoder. Bytes before the first valid frame header are skipped one at a time; the
    decoder opens on the first complete frame, and every whole frame (header included)
    is one packet. Decoded audio is handed over interleaved, with the rate and channel
    count of its frame. Any failure leaves the decoder unusable: decode() then answers
    false for good. One thread at a time. */
class FfmpegAacDecoder
{
public:
    FfmpegAacDecoder();
    ~FfmpegAacDecoder();

    /** Interleaved float samples, frame count, channels, sample rate. */
    std::function<void (const float*, int, int, double)> onOutput;

    /** Adds bytes and decodes every frame they complete; false once unusable. */
    bool decode (const std::uint8_t* bytes, size_t count);

    bool isUsable() const noexcept              { return usable; }

    /** Opens libavcodec for the decoders (once; true when it is there). Code of the
        same program that calls libavcodec itself calls this first: the functions the
        decoder uses lead to it only once it is open. */
    static bool loadLibrary (std::string& error);

private:
    bool openCodec();
    bool decodeFrame (const std::uint8_t* frame, size_t length);
    bool drainFrames();

    std::vector<std::uint8_t> pending;
    std::vector<float> interleaved;
    AVCodecContext* context = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    bool usable = true;
    bool libraryLoaded = false;

    FfmpegAacDecoder (const FfmpegAacDecoder&) = delete;
    FfmpegAacDecoder& operator= (const FfmpegAacDecoder&) = delete;
};

} // namespace ostrevane::platform
