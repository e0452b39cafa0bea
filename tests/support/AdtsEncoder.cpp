/*
 * Generates a stereo test tone and returns it as ADTS bytes. Each block of samples goes into
 * libavcodec's AAC encoder, and each packet that comes out is appended behind a seven-byte header
 * built for its size. A final flush collects what the encoder still holds. The result is empty
 * when the libraries cannot be loaded or the encoder does not open.
 */
#include "support/AdtsEncoder.h"

#include "platform/aac/FfmpegAacDecoder.h"

extern "C"
{
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

#include <cmath>

namespace ostrevane::test
{

std::vector<std::uint8_t> adtsHeader (size_t payload, int samplingIndex, int channels)
{
    const auto length = payload + 7;
    // The 13-bit frame length counts the header too and is split over three bytes. A payload of
    // 100 gives 107: top bits 0, middle byte 13, and low bits 3, which make 0x7F with the 0x1F
    // fill. Index 4 with 2 channels gives 0x50, then 0x80.
    return { 0xFF, 0xF1,
             (std::uint8_t) ((1 << 6) | (samplingIndex << 2) | (channels >> 2)),
             (std::uint8_t) (((channels & 3) << 6) | ((length >> 11) & 3)),
             (std::uint8_t) ((length >> 3) & 0xFF),
             (std::uint8_t) (((length & 7) << 5) | 0x1F),
             0xFC };
}

std::vector<std::uint8_t> encodeAdtsSine (double seconds)
{
    std::vector<std::uint8_t> out;

    // The calls below that the program's decoder also makes go through its entry points.
    if (std::string error; ! platform::FfmpegAacDecoder::loadLibrary (error))
        return out;

    const auto* codec = avcodec_find_encoder (AV_CODEC_ID_AAC);
    auto* context = avcodec_alloc_context3 (codec);
    context->sample_rate = 44100;
    context->sample_fmt = AV_SAMPLE_FMT_FLTP;
    context->bit_rate = 128000;
    av_channel_layout_default (&context->ch_layout, 2);

    if (avcodec_open2 (context, codec, nullptr) != 0)
    {
        avcodec_free_context (&context);
        return out;
    }

    auto* frame = av_frame_alloc();
    auto* packet = av_packet_alloc();
    const auto drain = [&]
    {
        // One sent frame need not yield exactly one packet, so this takes whatever is ready and
        // stops at the first non-zero result.
        while (avcodec_receive_packet (context, packet) == 0)
        {
            // Index 4 is the ADTS code for 44100 Hz; it and the channel count must agree with the
            // context set up above.
            const auto header = adtsHeader ((size_t) packet->size, 4, 2);
            out.insert (out.end(), header.begin(), header.end());
            out.insert (out.end(), packet->data, packet->data + packet->size);
            av_packet_unref (packet);
        }
    };

    const auto total = (int) std::lround (seconds * 44100.0);

    for (int start = 0; start < total; start += context->frame_size)
    {
        // av_frame_unref() at the end of each pass resets the frame, so its format, layout and
        // buffer are set again every time.
        frame->nb_samples = context->frame_size;
        frame->format = AV_SAMPLE_FMT_FLTP;
        frame->sample_rate = 44100;
        av_channel_layout_copy (&frame->ch_layout, &context->ch_layout);
        av_frame_get_buffer (frame, 0);

        // The phase comes from start + i, so the sine runs on unbroken across frames. The last
        // frame is filled whole, which can make the stream longer than asked.
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < frame->nb_samples; ++i)
                reinterpret_cast<float*> (frame->data[c])[i] = 0.5f * (float) std::sin (2 * M_PI * 441.0 * (start + i) / 44100.0);

        avcodec_send_frame (context, frame);
        av_frame_unref (frame);
        drain();
    }

    // A null frame tells the encoder that input has ended, which releases its delayed packets.
    avcodec_send_frame (context, nullptr);
    drain();
    av_packet_free (&packet);
    av_frame_free (&frame);
    avcodec_free_context (&context);
    return out;
}

} // namespace ostrevane::test
