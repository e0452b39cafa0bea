#include "te/Identifiers.h"
#include "te/TempoSequence.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace IDs = te::IDs;

// The audio thread's cursor against a message thread that keeps replacing the map:
// every read must see one whole map or the other, never a torn or freed one.
TEST (TempoSequenceThreads, APositionOnAnotherThreadReadsWhileTheMapIsReplaced)
{
    juce::ScopedJuceInitialiser_GUI juce;
    juce::ValueTree edit (IDs::EDIT);
    te::TempoSequence sequence (edit.getOrCreateChildWithName (IDs::TEMPOSEQUENCE, nullptr));
    auto* second = sequence.insertTempo (te::BeatPosition::fromBeats (8.0), 60.0);
    ASSERT_NE (second, nullptr);

    std::atomic<bool> stop { false };
    std::atomic<int> reads { 0 }, badReads { 0 };

    std::thread audio ([&]
    {
        te::tempo::Sequence::Position position (sequence.getInternalSequence());

        while (! stop.load())
        {
            position.set (te::TimePosition::fromSeconds (6.0));
            const auto beat = position.getBeats().inBeats();
            const auto bpm = position.getTempo();

            // 60 bpm after beat 8 gives beat 10 at 6 s; 30 bpm gives beat 9.
            if (! ((beat == 10.0 && bpm == 60.0) || (beat == 9.0 && bpm == 30.0)))
                ++badReads;

            ++reads;
        }
    });

    for (int i = 0; i < 2000 || reads.load() < 1000; ++i)
        second->setBpm (i % 2 == 0 ? 30.0 : 60.0, te::TempoSetting::RemapPositions::no);

    second->setBpm (60.0, te::TempoSetting::RemapPositions::no);
    stop = true;
    audio.join();

    EXPECT_EQ (badReads.load(), 0);

    te::tempo::Sequence::Position position (sequence.getInternalSequence());
    position.set (te::TimePosition::fromSeconds (6.0));
    EXPECT_EQ (position.getBeats(), te::BeatPosition::fromBeats (10.0));

    // Replaced maps wait out their grace period rather than being freed under a reader.
    EXPECT_GT (sequence.getInternalSequence().getNumRetiredForTesting(), 0);
}
