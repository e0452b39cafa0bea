/*
 * Turns pieces of an AAC stream into interleaved float audio through a libavcodec that is opened
 * on demand. decode() gathers bytes in pending, cuts whole frames out with AdtsFramer, opens the
 * codec on the first one and passes each to decodeFrame, which sends a packet and lets drainFrames
 * hand the result to onOutput. The usable flag ties these steps together: once it falls, decode()
 * does no more work.
 */
#include "platform/aac/FfmpegAacDecoder.h"

#include "platform/aac/AdtsFraming.h"

#include "platform/LazyLibrary.h"

#include <iostream>

extern "C"
{
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
}

// libavcodec (and the hundred codec libraries it links) is opened by the first stream to
// decode: a start that plays none never maps it. Its libavutil functions are found
// through its handle.
#define OSTREVANE_AVCODEC_ENTRIES(X, table) \
    X (table, av_frame_alloc) \
    X (table, av_frame_free) \
    X (table, av_frame_unref) \
    X (table, av_new_packet) \
    X (table, av_packet_alloc) \
    X (table, av_packet_free) \
    X (table, av_packet_unref) \
    X (table, avcodec_alloc_context3) \
    X (table, avcodec_find_decoder) \
    X (table, avcodec_free_context) \
    X (table, avcodec_open2) \
    X (table, avcodec_receive_frame) \
    X (table, avcodec_send_packet)

// The major version of the headers goes into the file name because the code reads AVFrame and
// AVPacket fields directly, so their layout must match the opened library.
OSTREVANE_LAZY_ENTRY_POINTS (ostrevaneAvcodecTargets, "libavcodec.so." AV_STRINGIFY (LIBAVCODEC_VERSION_MAJOR), OSTREVANE_AVCODEC_ENTRIES)

namespace ostrevane::platform
{

bool FfmpegAacDecoder::loadLibrary (std::string& error)
{
    return lazylibrary::load (ostrevaneAvcodecTargetsLibrary, error);
}

FfmpegAacDecoder::FfmpegAacDecoder()
{
    if (std::string reason; ! loadLibrary (reason))
    {
        std::cerr << "[Ostrevane][aac] libavcodec cannot be loaded (" << reason << "); the stream is not decoded" << std::endl;
        usable = false;
        return;
    }

    libraryLoaded = true;
    packet = av_packet_alloc();
    frame = av_frame_alloc();
    usable = packet != nullptr && frame != nullptr;
}

FfmpegAacDecoder::~FfmpegAacDecoder()
{
    if (! libraryLoaded)
        return;

    avcodec_free_context (&context);
    av_packet_free (&packet);
    av_frame_free (&frame);
}

bool FfmpegAacDecoder::decode (const std::uint8_t* bytes, size_t count)
{
    if (! usable)
        return false;

    pending.insert (pending.end(), bytes, bytes + count);
    size_t start = 0;

    while (usable)
    {
        size_t consumed = 0;
        const auto next = AdtsFramer::nextFrame (pending.data() + start, pending.size() - start, consumed);
        // Worked out before start moves on. With start 0, 5 stray bytes and a 300-byte frame,
        // frameStart is 5 and start becomes 305.
        const auto frameStart = start + (next.has_value() ? next->first : 0);
        start += consumed;

        if (! next.has_value())
            break;

        if (context == nullptr && ! openCodec())
            usable = false;
        else if (! decodeFrame (pending.data() + frameStart, next->second.frameLength))
            usable = false;
    }

    // Erasing once after the loop keeps pointers into pending valid while frames are decoded. An
    // unfinished frame moves to the front.
    pending.erase (pending.begin(), pending.begin() + (std::ptrdiff_t) std::min (start, pending.size()));
    return usable;
}

bool FfmpegAacDecoder::openCodec()
{
    const auto* codec = avcodec_find_decoder (AV_CODEC_ID_AAC);

    if (codec == nullptr || (context = avcodec_alloc_context3 (codec)) == nullptr)
        return false;

    // Planar float is what the native decoder gives; it is interleaved below.
    return avcodec_open2 (context, codec, nullptr) == 0;
}

bool FfmpegAacDecoder::decodeFrame (const std::uint8_t* bytes, size_t length)
{
    av_packet_unref (packet);

    // av_new_packet also allocates the padding a decoder may read past the end, which pending does
    // not promise. The length comes from 13 bits, so it fits an int.
    if (av_new_packet (packet, (int) length) != 0)
        return false;

    std::copy (bytes, bytes + length, packet->data);
    const auto sent = avcodec_send_packet (context, packet);
    av_packet_unref (packet);

    return sent == 0 && drainFrames();
}

bool FfmpegAacDecoder::drainFrames()
{
    for (;;)
    {
        // Reading until EAGAIN empties the decoder, so that it accepts the next packet.
        const auto received = avcodec_receive_frame (context, frame);

        if (received == AVERROR (EAGAIN) || received == AVERROR_EOF)
            return true;

        if (received != 0)
            return false;

        const auto channels = frame->ch_layout.nb_channels;
        const auto frames = frame->nb_samples;
        const auto format = (AVSampleFormat) frame->format;

        if (channels <= 0 || frame->sample_rate <= 0 || (format != AV_SAMPLE_FMT_FLTP && format != AV_SAMPLE_FMT_FLT))
        {
            av_frame_unref (frame);
            return false;
        }

        interleaved.resize ((size_t) frames * (size_t) channels);

        // Sample i of channel c lands at i * channels + c: in stereo, sample 3 of channel 1 goes
        // to 7. Planar data has one array per channel; packed data already has this order in array
        // 0.
        for (int c = 0; c < channels; ++c)
        {
            for (int i = 0; i < frames; ++i)
                interleaved[(size_t) i * (size_t) channels + (size_t) c]
                    = format == AV_SAMPLE_FMT_FLTP ? reinterpret_cast<const float*> (frame->extended_data[c])[i]
                                                   : reinterpret_cast<const float*> (frame->extended_data[0])[i * channels + c];
        }

        // Read before the unref, which resets the frame's fields.
        const auto rate = (double) frame->sample_rate;
        av_frame_unref (frame);

        if (frames > 0 && onOutput != nullptr)
            onOutput (interleaved.data(), frames, channels, rate);
    }
}

} // namespace ostrevane::platform
