#pragma once

#include <juce_audio_devices/juce_audio_devices.h>
#include <atomic>

namespace ostrevane::engine
{

/** A small tone that sounds a preview note on a MIDI track that has no instrument.

    The message thread sets the note, gain and on flag and then raises the generation;
    the audio thread reads the generation first and then the fields. All four are
    atomics: the fields are written (relaxed) before the generation is published
    (release), and the audio thread's acquire load of the generation makes them
    visible, so no field is ever read while half-written.

    The audio callback allocates nothing and takes no lock.
*/
class MidiPreviewSynth final : public juce::AudioIODeviceCallback
{
public:
    MidiPreviewSynth();

    /** Message thread: starts a new note (the audio thread restarts its envelope). */
    void startNote (int noteNumber, float gain);

    /** Message thread: silences the note at once; true when it was sounding this note. */
    bool stopNote (int noteNumber);

    int getNote() const noexcept          { return note.load (std::memory_order_relaxed); }
    float getGain() const noexcept        { return gain.load (std::memory_order_relaxed); }
    bool isOn() const noexcept            { return on.load (std::memory_order_relaxed); }
    juce::uint64 getGeneration() const noexcept { return generation.load (std::memory_order_acquire); }

    /** Renders one block into the outputs (cleared first). Audio thread. */
    void render (float* const* outputs, int numOutputs, int numSamples) noexcept;

    void audioDeviceIOCallbackWithContext (const float* const*, int, float* const* outputs, int numOutputs,
                                           int numSamples, const juce::AudioIODeviceCallbackContext&) override;
    void audioDeviceAboutToStart (juce::AudioIODevice*) override;
    void audioDeviceStopped() override;
    void audioDeviceError (const juce::String&) override {}

    /** Audio-thread state, for tests once the audio thread is quiet. */
    double getSampleRate() const noexcept { return sampleRate; }

private:
    std::atomic<int> note { 60 };
    std::atomic<float> gain { 0.75f };
    std::atomic<bool> on { false };
    std::atomic<juce::uint64> generation { 0 };

    // Audio thread only (device start and stop run while no block is rendered).
    juce::uint64 seenGeneration = 0;
    double sampleRate = 44100.0;
    double phase = 0.0;
    float envelope = 0.0f;
    double samplesSinceNoteStart = 0.0;

    void resetVoice() noexcept;
};

} // namespace ostrevane::engine
