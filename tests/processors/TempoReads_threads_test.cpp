/*
 * Has one thread read the current tempo through a plugin in a tight loop while the test's own
 * thread inserts and removes a tempo change. Reads are tallied in atomics and judged after the
 * join.
 */
#include "ProcessorFixture.h"

#include "te/Identifiers.h"

#include <thread>

using namespace ostrevane;
using namespace ostrevane::processors;
using ostrevane::test::ProcessorFixture;

namespace
{
    // Does no audio work; it exists to reach getCurrentTempoBpm from a plugin the engine created.
    struct TempoReader : OstrevanePlugin
    {
        static constexpr const char* xmlTypeName = "testTempoReader";
        using OstrevanePlugin::OstrevanePlugin;

        juce::String getName() const override                   { return "Tempo Reader"; }
        juce::String getPluginType() override                   { return xmlTypeName; }
        void prepare (double, int) override                     {}
        void process (juce::AudioBuffer<float>&, int) override  {}
    };
}

// The audio thread reads the tempo map while the message thread rewrites it: every
// value read must be a tempo the map held, and the sanitizer must see no race.
TEST_F (ProcessorFixture, TempoReadsOnTheAudioThreadSeeOnlyWholeMaps)
{
    engine.getPluginManager().createBuiltInType<TempoReader>();
    auto plugin = create (TempoReader::xmlTypeName);
    auto* reader = dynamic_cast<TempoReader*> (plugin.get());
    ASSERT_NE (reader, nullptr);

    reader->initialise ({ {}, 44100.0, 512 });
    juce::AudioBuffer<float> buffer (2, 64);
    te::PluginRenderContext rc;
    rc.destBuffer = &buffer;
    rc.bufferNumSamples = 64;
    // Ten seconds lies well past beat 4, which at 120 BPM falls at 2 s. The tempo there is
    // therefore 90 while the change below exists and 120 otherwise.
    rc.editTime = te::TimeRange (te::TimePosition::fromSeconds (10.0), te::TimePosition::fromSeconds (10.001));
    rc.isPlaying = true;
    reader->applyToBuffer (rc);

    auto& tempo = edit->tempoSequence;
    // Set before the thread starts, because the reader accepts exactly 120 or 90.
    tempo.getTempo (0)->setBpm (120.0);

    std::atomic<bool> done { false };
    std::atomic<int> strange { 0 }, reads { 0 };

    std::thread audio ([&]
    {
        while (! done.load())
        {
            const auto bpm = reader->getCurrentTempoBpm();
            if (bpm != 120.0 && bpm != 90.0)
                strange.fetch_add (1);
            reads.fetch_add (1);
        }
    });

    for (int i = 0; i < 10000; ++i)
    {
        tempo.insertTempo (te::BeatPosition::fromBeats (4.0), 90.0);
        // Index 0 is the initial tempo and 1 the one just inserted, so each pass leaves the map as
        // it found it.
        tempo.removeTempo (1);
    }

    done = true;
    // The thread uses these locals by reference, so it must end before they are checked or
    // destroyed.
    audio.join();

    EXPECT_EQ (strange.load(), 0);
    // No strange values would prove nothing if no read had happened.
    EXPECT_GT (reads.load(), 0);
}
