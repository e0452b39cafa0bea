#include "te/graph/PcmFrames.h"

#include <algorithm>
#include <cstring>

#if defined (__x86_64__) || defined (__i386__)
 #include <immintrin.h>
 #define TE_PCM_X86 1
#endif

namespace te
{

namespace
{
    /** JUCE keeps a mapped reader's map and layout protected; a subclass may name them,
        so this one only reads through them. */
    struct MappedLayout : juce::MemoryMappedAudioFormatReader
    {
        static const juce::MemoryMappedFile* mapOf (const juce::MemoryMappedAudioFormatReader& r) noexcept
        {
            return (r.*(&MappedLayout::map)).get();
        }

        static juce::int64 dataStartOf (const juce::MemoryMappedAudioFormatReader& r) noexcept
        {
            return r.*(&MappedLayout::dataChunkStart);
        }

        static int frameBytesOf (const juce::MemoryMappedAudioFormatReader& r) noexcept
        {
            return (int) (r.*(&MappedLayout::bytesPerFrame));
        }
    };

    // The scale JUCE's readers apply to the 32-bit form of integer samples: 2^-31.
    constexpr float fixedToFloat = 1.0f / static_cast<float> (0x7fffffff);

    inline std::uint32_t load32 (const unsigned char* p) noexcept
    {
        std::uint32_t v;
        std::memcpy (&v, p, sizeof (v));
        return v;
    }

    inline std::uint16_t load16 (const unsigned char* p) noexcept
    {
        std::uint16_t v;
        std::memcpy (&v, p, sizeof (v));
        return v;
    }

    // The samples' 32-bit forms, as JUCE's converters make them from little-endian data.
    struct FromUInt8 { static std::int32_t get (const unsigned char* p) noexcept { return (std::int32_t) ((std::uint32_t) (p[0] ^ 0x80u) << 24); } };
    struct FromInt16 { static std::int32_t get (const unsigned char* p) noexcept { return (std::int32_t) ((std::uint32_t) load16 (p) << 16); } };
    struct FromInt24
    {
        // The three bytes land in the top of a 32-bit word: the sign comes with them.
        static std::int32_t get (const unsigned char* p) noexcept
        {
            return (std::int32_t) (((std::uint32_t) p[0] << 8) | ((std::uint32_t) p[1] << 16) | ((std::uint32_t) p[2] << 24));
        }
    };
    struct FromInt32 { static std::int32_t get (const unsigned char* p) noexcept { return (std::int32_t) load32 (p); } };

    template <typename Format>
    void convertChannel (float* dest, const unsigned char* src, int stride, int num) noexcept
    {
        for (int i = 0; i < num; ++i)
            dest[i] = (float) Format::get (src + (size_t) i * (size_t) stride) * fixedToFloat;
    }

   #if TE_PCM_X86
    // Read once at start-up (before any audio thread runs), so the check costs nothing later.
    const bool hasSsse3 = []
    {
        __builtin_cpu_init();
        return __builtin_cpu_supports ("ssse3") != 0;
    }();

    /** 24-bit stereo, four frames (24 bytes) a step: each sample's three bytes are moved
        to the top of a 32-bit lane, which is the 32-bit form JUCE makes, and then
        converted and scaled exactly as one sample at a time would be. Answers the
        frames done; the loads reach 4 bytes past the last frame done, so at least two
        frames are always left for the caller's plain loop. */
    __attribute__ ((target ("ssse3")))
    int convertStereo24Ssse3 (float* left, float* right, const unsigned char* src, int num) noexcept
    {
        const auto toTop = _mm_setr_epi8 (-1, 0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11);
        const auto scale = _mm_set1_ps (fixedToFloat);
        int i = 0;

        for (; i + 6 <= num; i += 4)
        {
            const auto* p = src + (size_t) i * 6;
            const auto a = _mm_mul_ps (_mm_cvtepi32_ps (_mm_shuffle_epi8 (_mm_loadu_si128 (reinterpret_cast<const __m128i*> (p)), toTop)), scale);
            const auto b = _mm_mul_ps (_mm_cvtepi32_ps (_mm_shuffle_epi8 (_mm_loadu_si128 (reinterpret_cast<const __m128i*> (p + 12)), toTop)), scale);
            _mm_storeu_ps (left + i, _mm_shuffle_ps (a, b, _MM_SHUFFLE (2, 0, 2, 0)));
            _mm_storeu_ps (right + i, _mm_shuffle_ps (a, b, _MM_SHUFFLE (3, 1, 3, 1)));
        }

        return i;
    }

    /** 16-bit stereo, eight frames a step: each sample goes to the top half of a 32-bit
        lane, then it is converted and scaled as one sample at a time would be. */
    int convertStereo16Sse2 (float* left, float* right, const unsigned char* src, int num) noexcept
    {
        const auto scale = _mm_set1_ps (fixedToFloat);
        const auto zero = _mm_setzero_si128();
        int i = 0;

        for (; i + 8 <= num; i += 8)
        {
            const auto* p = src + (size_t) i * 4;
            const auto v0 = _mm_loadu_si128 (reinterpret_cast<const __m128i*> (p));
            const auto v1 = _mm_loadu_si128 (reinterpret_cast<const __m128i*> (p + 16));
            const auto a = _mm_mul_ps (_mm_cvtepi32_ps (_mm_unpacklo_epi16 (zero, v0)), scale);
            const auto b = _mm_mul_ps (_mm_cvtepi32_ps (_mm_unpackhi_epi16 (zero, v0)), scale);
            const auto c = _mm_mul_ps (_mm_cvtepi32_ps (_mm_unpacklo_epi16 (zero, v1)), scale);
            const auto d = _mm_mul_ps (_mm_cvtepi32_ps (_mm_unpackhi_epi16 (zero, v1)), scale);
            _mm_storeu_ps (left + i, _mm_shuffle_ps (a, b, _MM_SHUFFLE (2, 0, 2, 0)));
            _mm_storeu_ps (right + i, _mm_shuffle_ps (a, b, _MM_SHUFFLE (3, 1, 3, 1)));
            _mm_storeu_ps (left + i + 4, _mm_shuffle_ps (c, d, _MM_SHUFFLE (2, 0, 2, 0)));
            _mm_storeu_ps (right + i + 4, _mm_shuffle_ps (c, d, _MM_SHUFFLE (3, 1, 3, 1)));
        }

        return i;
    }
   #endif

    /** Frames a vector loop for the format has done, from the start. */
    template <int sampleBytes>
    int convertStereoVector (float* left, float* right, const unsigned char* src, int num) noexcept
    {
       #if TE_PCM_X86
        if constexpr (sampleBytes == 3)
            return hasSsse3 ? convertStereo24Ssse3 (left, right, src, num) : 0;
        else if constexpr (sampleBytes == 2)
            return convertStereo16Sse2 (left, right, src, num);
       #endif

        juce::ignoreUnused (left, right, src, num);
        return 0;
    }

    // Stereo, the common case: both channels from one pass over the frames.
    template <typename Format, int sampleBytes>
    void convertStereo (float* left, float* right, const unsigned char* src, int num) noexcept
    {
        for (int i = convertStereoVector<sampleBytes> (left, right, src, num); i < num; ++i)
        {
            const auto* frame = src + (size_t) i * (2 * sampleBytes);
            left[i] = (float) Format::get (frame) * fixedToFloat;
            right[i] = (float) Format::get (frame + sampleBytes) * fixedToFloat;
        }
    }

    void copyFloatChannel (float* dest, const unsigned char* src, int stride, int num) noexcept
    {
        if (stride == (int) sizeof (float))
        {
            std::memcpy (dest, src, (size_t) num * sizeof (float));
            return;
        }

        for (int i = 0; i < num; ++i)
            std::memcpy (dest + i, src + (size_t) i * (size_t) stride, sizeof (float));
    }

    /** `num` frames from `src` into the first `numDest` channels of `dest` (at most
        the file's channels); null destinations are skipped. */
    template <typename Format, int sampleBytes>
    void convertFrames (float* const* dest, int numDest, const unsigned char* src, int channels, int num) noexcept
    {
        const auto stride = channels * sampleBytes;

        if (numDest == 2 && channels == 2 && dest[0] != nullptr && dest[1] != nullptr)
        {
            convertStereo<Format, sampleBytes> (dest[0], dest[1], src, num);
            return;
        }

        for (int ch = 0; ch < numDest; ++ch)
            if (dest[ch] != nullptr)
                convertChannel<Format> (dest[ch], src + ch * sampleBytes, stride, num);
    }

    void copyFloatFrames (float* const* dest, int numDest, const unsigned char* src, int channels, int num) noexcept
    {
        for (int ch = 0; ch < numDest; ++ch)
            if (dest[ch] != nullptr)
                copyFloatChannel (dest[ch], src + ch * (int) sizeof (float), channels * (int) sizeof (float), num);
    }
} // namespace

juce::Range<const char*> mappedSampleBytes (const juce::MemoryMappedAudioFormatReader& r,
                                            juce::int64 startSample, juce::int64 endSample) noexcept
{
    const auto* map = MappedLayout::mapOf (r);

    if (map == nullptr || map->getData() == nullptr || endSample <= startSample)
        return {};

    const auto dataStart = MappedLayout::dataStartOf (r);
    const auto frameBytes = (juce::int64) MappedLayout::frameBytesOf (r);
    const auto mapStart = map->getRange().getStart();
    const auto mapEnd = map->getRange().getEnd();
    const auto from = std::clamp (dataStart + startSample * frameBytes, mapStart, mapEnd);
    const auto to = std::clamp (dataStart + endSample * frameBytes, from, mapEnd);
    const auto* base = static_cast<const char*> (map->getData());
    return { base + (from - mapStart), base + (to - mapStart) };
}

PcmFrames PcmFrames::of (const juce::MemoryMappedAudioFormatReader& r) noexcept
{
    PcmFrames view;

   #if JUCE_LITTLE_ENDIAN
    if (r.getFormatName() != juce::WavAudioFormat().getFormatName() || r.numChannels == 0 || r.lengthInSamples <= 0)
        return view;

    const auto bits = (int) r.bitsPerSample;
    const auto channels = (int) r.numChannels;
    const auto frameBytes = MappedLayout::frameBytesOf (r);

    if (frameBytes != channels * (bits / 8))
        return view;

    auto encoding = Encoding::none;

    if (r.usesFloatingPointData)
        encoding = bits == 32 ? Encoding::float32 : Encoding::none;
    else
        encoding = bits == 8 ? Encoding::uint8 : bits == 16 ? Encoding::int16 : bits == 24 ? Encoding::int24
                 : bits == 32 ? Encoding::int32 : Encoding::none;

    const auto* map = MappedLayout::mapOf (r);

    if (encoding == Encoding::none || map == nullptr || map->getData() == nullptr
         || map->getRange().getStart() > MappedLayout::dataStartOf (r))
        return view;

    // Only whole frames inside the map count: a file shorter than its header says ends
    // where its bytes end.
    const auto bytes = mappedSampleBytes (r, 0, r.lengthInSamples);
    view.data = reinterpret_cast<const unsigned char*> (bytes.getStart());
    view.numFrames = (juce::int64) (bytes.getEnd() - bytes.getStart()) / frameBytes;
    view.numChannels = channels;
    view.bytesPerFrame = frameBytes;
    view.encoding = encoding;
   #else
    juce::ignoreUnused (r);
   #endif

    return view;
}

juce::Range<juce::int64> PcmFrames::silenceOutside (float* const* dest, int numDestChannels, int present,
                                                    juce::int64 startFrame, int num) const noexcept
{
    const auto end = startFrame + num;
    const auto first = std::clamp<juce::int64> (startFrame, 0, end);
    const auto last = std::clamp<juce::int64> (numFrames, first, end);
    const auto lead = (int) (first - startFrame);
    const auto count = (int) (last - first);

    for (int ch = 0; ch < numDestChannels; ++ch)
    {
        if (auto* d = dest[ch])
        {
            if (ch >= present)
            {
                std::fill (d, d + num, 0.0f);
                continue;
            }

            std::fill (d, d + lead, 0.0f);
            std::fill (d + lead + count, d + num, 0.0f);
        }
    }

    return { first, last };
}

void PcmFrames::read (float* const* dest, int numDestChannels, juce::int64 startFrame, int num) const noexcept
{
    if (num <= 0 || numDestChannels <= 0)
        return;

    const auto present = isValid() ? std::min (numDestChannels, numChannels) : 0;
    const auto inside = silenceOutside (dest, numDestChannels, present, startFrame, num);
    const auto first = inside.getStart();
    const auto lead = (int) (first - startFrame);
    const auto count = (int) inside.getLength();

    if (count <= 0 || present == 0)
        return;

    const auto* src = data + first * bytesPerFrame;

    // Clips are read a block at a time, one after another: ask for the frames the next
    // block of this one will want, so that they arrive while the others are read.
    // (A prefetch never faults; pages not mapped in yet are just passed over.)
    const auto* next = src + (juce::int64) count * bytesPerFrame;
    const auto* fileEnd = data + numFrames * bytesPerFrame;
    const auto ahead = std::min<juce::int64> ((juce::int64) count * bytesPerFrame, fileEnd - next);

    for (juce::int64 offset = 0; offset < ahead; offset += 64)
        __builtin_prefetch (next + offset);

    // Destinations past any leading silence, a few channels at a time.
    constexpr int group = 8;

    for (int ch0 = 0; ch0 < present; ch0 += group)
    {
        float* to[group] {};
        const auto numHere = std::min (group, present - ch0);

        for (int i = 0; i < numHere; ++i)
            to[i] = dest[ch0 + i] != nullptr ? dest[ch0 + i] + lead : nullptr;

        const auto sampleBytes = bytesPerFrame / numChannels;
        const auto* from = src + ch0 * sampleBytes;

        switch (encoding)
        {
            case Encoding::uint8:   convertFrames<FromUInt8, 1> (to, numHere, from, numChannels, count); break;
            case Encoding::int16:   convertFrames<FromInt16, 2> (to, numHere, from, numChannels, count); break;
            case Encoding::int24:   convertFrames<FromInt24, 3> (to, numHere, from, numChannels, count); break;
            case Encoding::int32:   convertFrames<FromInt32, 4> (to, numHere, from, numChannels, count); break;
            case Encoding::float32: copyFloatFrames (to, numHere, from, numChannels, count); break;
            case Encoding::none:    break;
        }
    }
}

} // namespace te
