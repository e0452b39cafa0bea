/*
 * Plays a note through a whole session: bridge calls create a track, a MIDI region and a synth
 * insert, the edit behind them is rendered offline to a WAV file, and the file is read back to
 * check level and pitch. Insert creation and rendering both finish after the call that starts
 * them, so the test pumps the bridge until an event or a flag reports the end.
 */
#include "engine/EngineManager.h"
#include "processors/instruments/OstrevaneSynth.h"
#include "support/SessionBridge.h"
#include "support/Waiting.h"

#include "te/Edit.h"
#include "te/render/EditRenderer.h"

using ostrevane::test::SessionBridge;

namespace
{
    struct SynthInSession : SessionBridge {};
}

// The page's own path: a track, a MIDI region and a synthesiser insert; the session's
// offline render then sounds the region's note at its pitch.
TEST_F (SynthInSession, AnInsertedSynthSoundsTheRegionsNotes)
{
    call ("tracks.create", json (R"({"id":"1","name":"Keys"})"));
    call ("regions.createMidi", json (R"({"trackId":"1","regionId":"m","startTicks":0,"endTicks":3840,
                                          "midiNotes":[{"pitch":69,"velocity":127,"startTicks":0,"durationTicks":1920}]})"));

    // Clears earlier events, so that the success event found below belongs to this insert.
    bridge.clearLines();
    const auto reply = call ("inserts.create", json (R"({"trackId":"1","pluginType":"SYNTH","insertId":"synth-1"})"));
    // The reply just returns the id; the insert exists once the event has arrived.
    ASSERT_EQ (reply["insertId"].toString(), "synth-1");
    ASSERT_TRUE (bridge.pumpUntil ([&] { return eventNames().contains ("insertCreationSucceeded"); })) << eventNames().joinIntoString (",");

    auto* edit = bridge.window().getWorkstation().getEngineManager().getEdit();
    ASSERT_NE (edit, nullptr);

    te::Renderer::Parameters p (*edit);
    p.destFile = home.scratch.file ("session.wav");
    p.sampleRateForAudio = 48000.0;
    p.blockSizeForAudio = 512;
    p.bitDepth = 32;
    p.time = { te::TimePosition::fromSeconds (0.0), te::TimePosition::fromSeconds (1.0) };

    // Set after the outcome is stored, so a true flag means that the outcome is complete.
    std::atomic<bool> finished { false };
    te::RenderOutcome outcome;
    // The callback writes to locals by reference. The handle is declared after them and so is
    // destroyed first, even when an assertion leaves the test early.
    auto handle = te::EditRenderer::render (p, [&] (const te::RenderOutcome& o) { outcome = o; finished = true; });
    ASSERT_TRUE (bridge.pumpUntil ([&] { return finished.load(); }));
    handle.reset();
    ASSERT_TRUE (outcome.ok) << outcome.error;

    juce::WavAudioFormat wav;
    // The reader takes over the released stream, and the final true has the stream deleted if no
    // reader can be made.
    std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (outcome.file.createInputStream().release(), true));
    ASSERT_NE (reader, nullptr);
    juce::AudioBuffer<float> audio ((int) reader->numChannels, (int) reader->lengthInSamples);
    reader->read (&audio, 0, audio.getNumSamples(), 0, true, true);

    // Rising zero crossings between 0.1 s and 0.4 s, well inside the note.
    const auto* x = audio.getReadPointer (0);
    // A crossing needs a sample below zero followed by one at or above it, so a sample of exactly
    // zero is not counted twice.
    int crossings = 0;
    for (int i = 4801; i < 19200; ++i)
        crossings += x[i - 1] < 0.0f && x[i] >= 0.0f ? 1 : 0;

    EXPECT_GT (audio.getMagnitude (0, 4800, 14400), 0.05f);
    // 440 x 0.3 = 132. The tolerance covers cycles cut off at the ends of the span.
    EXPECT_NEAR (crossings, 132, 2) << "440 Hz for 0.3 s";
}
