#include "te/graph/PcmFrames.h"
#include "support/ScratchFolder.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace
{
using te::PcmFrames;

struct Encoding { const char* name; int bits; bool isFloat; };

constexpr Encoding encodings[] {
    { "8-bit", 8, false }, { "16-bit", 16, false }, { "24-bit", 24, false },
    { "32-bit integer", 32, false }, { "32-bit float", 32, true },
};

void putLE (juce::MemoryOutputStream& out, std::uint32_t v, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out.writeByte ((char) ((v >> (8 * i)) & 0xff));
}

/** A plain WAV file whose sample bytes are random: every pattern is a valid integer
    sample, and for floats it brings NaNs, infinities and denormals along. The header
    may promise more frames than the file holds. */
juce::File writeWav (const juce::File& f, const Encoding& e, int channels, int frames, int promisedFrames, unsigned seed)
{
    const auto frameBytes = channels * e.bits / 8;
    juce::MemoryOutputStream out;
    out.write ("RIFF", 4);
    putLE (out, (std::uint32_t) (36 + promisedFrames * frameBytes), 4);
    out.write ("WAVEfmt ", 8);
    putLE (out, 16, 4);
    putLE (out, e.isFloat ? 3u : 1u, 2);
    putLE (out, (std::uint32_t) channels, 2);
    putLE (out, 48000, 4);
    putLE (out, (std::uint32_t) (48000 * frameBytes), 4);
    putLE (out, (std::uint32_t) frameBytes, 2);
    putLE (out, (std::uint32_t) e.bits, 2);
    out.write ("data", 4);
    putLE (out, (std::uint32_t) (promisedFrames * frameBytes), 4);

    std::mt19937 random (seed);

    for (int i = 0; i < frames * frameBytes; ++i)
        out.writeByte ((char) (random() & 0xff));

    f.replaceWithData (out.getData(), out.getDataSize());
    return f;
}

std::unique_ptr<juce::MemoryMappedAudioFormatReader> mapped (const juce::File& f)
{
    std::unique_ptr<juce::MemoryMappedAudioFormatReader> r (juce::WavAudioFormat().createMemoryMappedReader (f));

    if (r == nullptr || ! r->mapEntireFile())
        return {};

    return r;
}

/** Destination channels filled with a value neither reader writes, so that a sample
    one of them leaves alone shows. */
struct Channels
{
    Channels (int numChannels, int num) : data ((size_t) numChannels, std::vector<float> ((size_t) num, sentinel())) {}

    static float sentinel()   { return -1234.5f; }

    std::vector<float*> pointers (const std::vector<bool>& skip)
    {
        std::vector<float*> p;

        for (size_t ch = 0; ch < data.size(); ++ch)
            p.push_back (ch < skip.size() && skip[ch] ? nullptr : data[ch].data());

        return p;
    }

    std::vector<std::vector<float>> data;
};

bool sameBits (const std::vector<float>& a, const std::vector<float>& b)
{
    return a.size() == b.size() && std::memcmp (a.data(), b.data(), a.size() * sizeof (float)) == 0;
}

struct Read { juce::int64 start; int num; int destChannels; std::vector<bool> skip; };

const std::vector<Read> reads {
    { 0, 1001, 2, {} },            // the whole file
    { 17, 333, 2, {} },            // inside, at an odd offset
    { -5, 20, 2, {} },             // before the start
    { -3000, 20, 2, {} },          // wholly before the start
    { 990, 50, 2, {} },            // across the end
    { 1001, 10, 2, {} },           // at the end
    { 2000, 10, 2, {} },           // wholly past the end
    { -7, 1100, 2, {} },           // both sides
    { 3, 1, 1, {} },               // one frame, one channel
    { 100, 600, 5, {} },           // more channels than the file's
    { 100, 600, 3, { false, true } },  // a skipped destination
    { 0, 0, 2, {} },               // nothing
};
} // namespace

// The view gives exactly the floats of JUCE's mapped reader, bit for bit, for every
// encoding, channel count and kind of read.
TEST (PcmFramesTest, ReadsTheSameBitsAsJucesReader)
{
    ostrevane::test::ScratchFolder folder;
    unsigned seed = 1;

    for (const auto& e : encodings)
    {
        for (int channels : { 1, 2, 3, 6 })
        {
            const auto file = writeWav (folder.file (juce::String (e.bits) + (e.isFloat ? "f" : "i") + juce::String (channels) + ".wav"),
                                        e, channels, 1001, 1001, seed++);
            auto juceReader = mapped (file);
            ASSERT_NE (juceReader, nullptr) << e.name;
            const auto view = PcmFrames::of (*juceReader);
            ASSERT_TRUE (view.isValid()) << e.name << " " << channels;
            EXPECT_EQ (view.numFrames, 1001);

            for (const auto& r : reads)
            {
                Channels ours (r.destChannels, std::max (1, r.num)), theirs (r.destChannels, std::max (1, r.num));
                view.read (ours.pointers (r.skip).data(), r.destChannels, r.start, r.num);
                juceReader->read (theirs.pointers (r.skip).data(), r.destChannels, r.start, r.num);

                for (int ch = 0; ch < r.destChannels; ++ch)
                {
                    const auto& expected = theirs.data[(size_t) ch];
                    const auto where = juce::String (e.name) + ", " + juce::String (channels) + " channels, read of " + juce::String (r.num)
                                     + " from " + juce::String (r.start) + " into " + juce::String (r.destChannels) + ", channel " + juce::String (ch);

                    // JUCE refuses a read wholly past the end before it silences the
                    // channels the file lacks, and leaves them as they were: silence here.
                    if (r.num > 0 && expected[0] == Channels::sentinel() && ! (ch < (int) r.skip.size() && r.skip[(size_t) ch]))
                    {
                        EXPECT_TRUE (ch >= channels && r.start >= 1001) << where;
                        EXPECT_TRUE (std::all_of (ours.data[(size_t) ch].begin(), ours.data[(size_t) ch].end(), [] (float v) { return v == 0.0f; })) << where;
                        continue;
                    }

                    EXPECT_TRUE (sameBits (ours.data[(size_t) ch], expected)) << where;
                }
            }
        }
    }
}

// Files the view leaves to JUCE: other sample sizes, and other formats.
TEST (PcmFramesTest, IsInvalidForWhatItDoesNotRead)
{
    ostrevane::test::ScratchFolder folder;

    {
        // 64-bit float is read by JUCE, if at all.
        auto file = writeWav (folder.file ("double.wav"), { "64-bit float", 64, true }, 2, 100, 100, 3);

        if (auto r = mapped (file))
        {
            EXPECT_FALSE (PcmFrames::of (*r).isValid());
        }
    }

    {
        auto file = folder.file ("a.aiff");
        auto stream = file.createOutputStream();
        std::unique_ptr<juce::AudioFormatWriter> w (juce::AiffAudioFormat().createWriterFor (stream.get(), 48000.0, 2, 24, {}, 0));
        ASSERT_NE (w, nullptr);
        stream.release();
        juce::AudioBuffer<float> b (2, 100);
        b.clear();
        w->writeFromAudioSampleBuffer (b, 0, 100);
        w.reset();

        std::unique_ptr<juce::MemoryMappedAudioFormatReader> r (juce::AiffAudioFormat().createMemoryMappedReader (file));
        ASSERT_NE (r, nullptr);
        ASSERT_TRUE (r->mapEntireFile());
        EXPECT_FALSE (PcmFrames::of (*r).isValid());
    }

    // A view of nothing reads silence.
    Channels out (2, 8);
    auto pointers = out.pointers ({});
    PcmFrames().read (pointers.data(), 2, 0, 8);

    for (auto& ch : out.data)
        for (auto v : ch)
            EXPECT_EQ (v, 0.0f);
}

// A file cut short (a recording that never got to finish its header) plays what it
// holds, then silence. JUCE's mapped reader refuses a read that reaches past the
// bytes and leaves the destination as it was, which would play whatever the buffer
// last held; its streaming reader gives the frames and silence, as the view does.
TEST (PcmFramesTest, AFileShorterThanItsHeaderSaysEndsWhereItsBytesEnd)
{
    ostrevane::test::ScratchFolder folder;
    const auto file = writeWav (folder.file ("short.wav"), encodings[2], 2, 700, 1000, 9);
    auto juceMapped = mapped (file);
    ASSERT_NE (juceMapped, nullptr);
    ASSERT_EQ (juceMapped->lengthInSamples, 1000);
    const auto view = PcmFrames::of (*juceMapped);
    ASSERT_TRUE (view.isValid());
    EXPECT_EQ (view.numFrames, 700);

    std::unique_ptr<juce::AudioFormatReader> streaming (juce::WavAudioFormat().createReaderFor (file.createInputStream().release(), true));
    ASSERT_NE (streaming, nullptr);

    for (const auto& r : { Read { 600, 200, 2, {} }, Read { 800, 100, 2, {} }, Read { 0, 1000, 2, {} } })
    {
        Channels ours (2, r.num), theirs (2, r.num), jucesMapped (2, r.num);
        view.read (ours.pointers ({}).data(), 2, r.start, r.num);
        streaming->read (theirs.pointers ({}).data(), 2, r.start, r.num);
        juceMapped->read (jucesMapped.pointers ({}).data(), 2, r.start, r.num);

        for (int ch = 0; ch < 2; ++ch)
        {
            EXPECT_TRUE (sameBits (ours.data[(size_t) ch], theirs.data[(size_t) ch])) << "read from " << r.start;
            EXPECT_EQ (ours.data[(size_t) ch].back(), 0.0f);
        }

        // The fault this mends: the mapped reader leaves the sentinel behind.
        EXPECT_EQ (jucesMapped.data[0].back(), Channels::sentinel()) << "read from " << r.start;
    }
}
