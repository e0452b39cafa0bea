/*
 * Renders four tracks of hosted LV2 plug-ins through the session bridge, first as one file per
 * track and then as one mix, and checks that the output stays finite and within a bound. Before
 * each render the heap is left with freed blocks that hold huge float values, so a plug-in that
 * reads memory it did not initialise shows up as an enormous peak or as a silenced block. The
 * fixture records the id of each insert as it is added, and the count of silenced blocks is summed
 * over those ids after each render.
 */
#include "app/MainWindow.h"
#include "engine/EngineManager.h"
#include "inserts/InsertManager.h"
#include "support/SessionBridge.h"
#include "support/TestPlugins.h"

#include "te/Engine.h"
#include "te/hosting/ExternalPlugin.h"
#include "te/plugins/PluginManager.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <malloc.h>

#include <gtest/gtest.h>

using namespace ostrevane;
using ostrevane::engine::EngineManager;

namespace
{
    // Prefix of the plug-ins' LV2 URIs. addInsert appends a bare name such as Delay to it, so the
    // trailing slash has to stay.
    const juce::String mda = "http://drobilla.net/plugins/mda/";

    /** Drum-like hits: bursts of noise with a fast decay, four a second, so a drum
        replacer's triggers all fire. */
    juce::AudioBuffer<float> hits (int seed)
    {
        juce::AudioBuffer<float> audio (2, 48000);
        // The fixed seed gives the same noise on every run; the test passes a different seed for
        // each track.
        juce::Random random (seed);

        for (int i = 0; i < audio.getNumSamples(); ++i)
        {
            // A hit starts every 12000 samples, so 48000 samples hold four. The level falls by a
            // factor of e every 600 samples: 0.8 at the hit, about 0.29 at sample 600 and
            // practically nothing when the next hit starts.
            const auto sinceHit = i % 12000;
            const auto level = 0.8f * std::exp (-(float) sinceHit / 600.0f);
            const auto s = level * (random.nextFloat() * 2.0f - 1.0f);
            audio.setSample (0, i, s);
            audio.setSample (1, i, s);
        }

        return audio;
    }

    /** Leaves the process's heap as a long session leaves it: large blocks that were
        written (with 3.4e38 as floats) and let go of, which the next requests of their
        sizes are served from. */
    void leaveLargeWrittenBlocksFree()
    {
        // A freed mapped block makes later large requests come from the heap itself.
        void* volatile mapped = std::malloc (16 << 20);
        // Going through a volatile pointer keeps the compiler from dropping a malloc and free
        // whose block is otherwise unused.
        std::free (mapped);

        // The blocks are held together until the loop ends, 192 of them and about 46 MB. Freeing
        // each one at once would let malloc hand the same memory back again, and little of the
        // heap would be written.
        std::vector<void*> blocks;
        for (int i = 0; i < 48; ++i)
            for (const auto size : { 80000, 240000, 480000, 160000 })
                if (void* volatile block = std::malloc ((size_t) size))
                    blocks.push_back (std::memset (block, 0x7f, (size_t) size));

        for (void* volatile block : blocks)
            std::free (block);
    }

    struct HostedPluginBounce : test::SessionBridge
    {
        EngineManager& engine()      { return bridge.window().getWorkstation().getEngineManager(); }
        te::PluginManager& plugins() { return engine().getEngine().getPluginManager(); }

        // Filled by addInsert and read by silencedBlocks.
        juce::StringArray insertIds;

        // Finds the plug-in by its URI and returns false, with nothing created, when it is not
        // found. The insert id joins track id and name, as in 1700000000002-Delay, so a name may
        // occur once per track.
        bool addInsert (const juce::String& trackId, const juce::String& name)
        {
            const auto desc = test::findLv2 (plugins(), mda + name);

            if (! desc.has_value())
                return false;

            const auto insertId = trackId + "-" + name;
            insertIds.add (insertId);
            return createInsert (trackId, desc->createIdentifierString(), insertId);
        }

        // An id that does not lead to a te::ExternalPlugin adds nothing to the sum.
        juce::int64 silencedBlocks()
        {
            juce::int64 total = 0;

            for (const auto& id : insertIds)
                if (auto* hosted = dynamic_cast<te::ExternalPlugin*> (bridge.window().getWorkstation().getInsertManager().findInsert (id)))
                    total += hosted->getNumSilencedBlocks();

            return total;
        }

        static juce::AudioBuffer<float> read (const juce::File& file)
        {
            juce::WavAudioFormat wav;
            // The format takes ownership of the released stream, and the true makes it delete the
            // stream when no reader can be made.
            std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (file.createInputStream().release(), true));

            if (reader == nullptr)
                return {};

            juce::AudioBuffer<float> buffer ((int) reader->numChannels, (int) reader->lengthInSamples);
            reader->read (&buffer, 0, buffer.getNumSamples(), 0, true, true);
            return buffer;
        }

        // Gives the largest absolute sample, with a NaN or an infinity reported as infinity. Once
        // the peak is infinite no finite sample exceeds it, so a later good sample cannot hide a
        // bad one.
        static float worst (const juce::AudioBuffer<float>& audio)
        {
            float peak = 0.0f;

            for (int c = 0; c < audio.getNumChannels(); ++c)
                for (int i = 0; i < audio.getNumSamples(); ++i)
                    if (const auto s = std::abs (audio.getSample (c, i)); ! std::isfinite (s) || s > peak)
                        peak = std::isfinite (s) ? s : std::numeric_limits<float>::infinity();

            return peak;
        }
    };
}

// A drum replacer among other plug-ins, rendered track by track and as a mix after the
// session's heap has held large written blocks: each render re-makes the plug-ins, and
// none plays memory it never wrote, so no block of any insert needs silencing.
TEST_F (HostedPluginBounce, PluginsRemadeForEachRenderPlayNoMemoryTheyNeverWrote)
{
    // One row per track, with the inserts in the order they are added; a null marks an unused
    // place.
    const char* chains[][3] { { "BeatBox", "Overdrive", nullptr }, { "Delay", "Combo", nullptr },
                              { "Limiter", "Dynamics", "Transient" }, { "DeEss", nullptr, nullptr } };
    juce::StringArray ids;

    for (int t = 0; t < 4; ++t)
    {
        const auto id = juce::String (1700000000001 + t);
        call ("tracks.create", json (R"({"type":"audio","id":")" + id + R"(","name":"T)" + juce::String (t) + R"("})"));
        addOneSecondClip (id, "hits" + juce::String (t), hits (t + 1));
        ids.add (id);

        for (auto* name : chains[t])
            if (name != nullptr && ! addInsert (id, name))
                GTEST_SKIP() << "mda " << name << " is not installed (Debian mda-lv2)";
    }

    // Done after the inserts exist and right before the render, so that the render's own
    // allocations can land in the written blocks.
    leaveLargeWrittenBlocksFree();
    const auto folder = home.scratch.file ("out");
    folder.createDirectory();
    // The object is left open here, and each call adds the closing brace. JSON::toString quotes
    // and escapes the path.
    const auto options = R"({"tailSeconds": 0, "outputDirectory": )"
                         + juce::JSON::toString (folder.getFullPathName());
    const auto tracks = call ("bounce.tracks", json (options + "}"));
    ASSERT_EQ (tracks["tracks"].size(), 4) << juce::JSON::toString (tracks);

    for (int t = 0; t < 4; ++t)
    {
        const auto file = juce::File (tracks["tracks"][t]["filePath"].toString());
        const auto audio = read (file);
        ASSERT_GT (audio.getNumSamples(), 0) << file.getFullPathName();
        // A bound is needed besides the test for infinity, because 3.4e38 is still a finite float.
        // 64 is about 36 dB above full scale, which leaves room for plug-ins that boost.
        EXPECT_LE (worst (audio), 64.0f) << tracks["tracks"][t]["name"].toString();
    }

    EXPECT_EQ (silencedBlocks(), 0);

    // The first render may have reused and overwritten the blocks, so they are laid out again for
    // the mix.
    leaveLargeWrittenBlocksFree();
    const auto mix = call ("bounce.mix", json (options + "}"));
    ASSERT_TRUE ((bool) mix["success"]) << juce::JSON::toString (mix);
    EXPECT_LE (worst (read (juce::File (mix["filePath"].toString()))), 64.0f);
    EXPECT_EQ (silencedBlocks(), 0);
}
