#include "te/AutomationCurve.h"
#include "te/Identifiers.h"
#include "te/MidiClip.h"
#include "te/TempoSequence.h"

#include <benchmark/benchmark.h>

namespace
{
    // An edit tree at 120 bpm with one MIDI clip, outside any Engine.
    struct Model
    {
        juce::ValueTree edit { te::IDs::EDIT };
        te::TempoSequence tempo { edit.getOrCreateChildWithName (te::IDs::TEMPOSEQUENCE, nullptr) };
        juce::ValueTree clipState { te::IDs::MIDICLIP, { { te::IDs::start, 0.0 }, { te::IDs::length, 2600.0 } } };
        te::MidiClip::Ptr clip { new te::MidiClip (clipState, tempo, nullptr) };

        void addNotes (int count)
        {
            auto& list = clip->getSequence();

            for (int i = 0; i < count; ++i)
                list.addNote (36 + i % 48, te::BeatPosition::fromBeats (i * 0.5), te::BeatDuration::fromBeats (0.25), 100, 0, nullptr);
        }
    };
} // namespace

// Adding 10,000 notes to one list, one at a time through the tree.
static void BM_MidiListAdd10000Notes (benchmark::State& state)
{
    for (auto _ : state)
    {
        state.PauseTiming();
        auto model = std::make_unique<Model>();
        state.ResumeTiming();

        model->addNotes (10000);

        state.PauseTiming();
        model.reset();
        state.ResumeTiming();
    }
}
BENCHMARK (BM_MidiListAdd10000Notes)->Unit (benchmark::kMillisecond);

static void BM_MidiListExport10000Notes (benchmark::State& state)
{
    Model model;
    model.addNotes (10000);

    for (auto _ : state)
        benchmark::DoNotOptimize (model.clip->getSequence().exportToPlaybackMidiSequence (*model.clip, te::MidiList::TimeBase::seconds, false));
}
BENCHMARK (BM_MidiListExport10000Notes)->Unit (benchmark::kMillisecond);

// One point added after the last of 10,000 (and taken away again, so every iteration
// sees the same curve).
static void BM_AutomationCurveAddPointAtEndOf10000 (benchmark::State& state)
{
    Model model;
    juce::ValueTree plugin (te::IDs::PLUGIN);
    te::AutomationCurve curve (plugin, "volume", model.tempo);

    for (int i = 0; i < 10000; ++i)
        curve.addPoint (te::TimePosition::fromSeconds (i * 0.01), (float) (i % 100) / 100.0f, 0.0f, nullptr);

    for (auto _ : state)
    {
        benchmark::DoNotOptimize (curve.addPoint (te::TimePosition::fromSeconds (200.0), 0.5f, 0.0f, nullptr));

        state.PauseTiming();
        curve.removePoint (curve.getNumPoints() - 1, nullptr);
        state.ResumeTiming();
    }
}
BENCHMARK (BM_AutomationCurveAddPointAtEndOf10000)->Unit (benchmark::kMicrosecond);

// One property write to a note of a 10,000-note list, through the list's tree listener:
// the same note again and again (a drag), and a different note each time.
static void BM_MidiNoteVelocityChange (benchmark::State& state)
{
    Model model;
    model.addNotes (10000);
    auto& notes = model.clip->getSequence().getNotes();
    const bool sameNote = state.range (0) == 0;
    int i = 0, velocity = 1;

    for (auto _ : state)
    {
        notes[sameNote ? 5000 : (i = (i + 7919) % 10000)]->setVelocity (velocity, nullptr);
        velocity = velocity % 127 + 1;
    }
}
BENCHMARK (BM_MidiNoteVelocityChange)->Arg (0)->Arg (1)->Unit (benchmark::kMicrosecond);
