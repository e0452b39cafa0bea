#pragma once

#include "engine/LiveMidiEvents.h"
#include "engine/MidiRecordSettings.h"
#include "te/devices/MidiInputDevice.h"

#include <memory>
#include <unordered_map>
#include <vector>

namespace te { class AudioTrack; class DeviceManager; }

namespace ostrevane::engine
{

class EngineManager;
class MidiPreviewSynth;

//==============================================================================
/** Live MIDI: hardware inputs and the on-screen keyboard feed one queue that the
    recording service drains; the thru track; the notes the keyboard holds and the one
    preview note; and what a MIDI take records from them: the current MIDI record
    settings and whether an armed take still waits for its first note.

    Message thread only, except the hardware listener, which runs on each input's own
    thread.
*/
class LiveMidi final
{
public:
    explicit LiveMidi (EngineManager&);
    ~LiveMidi();

    /** Hears every physical MIDI input on the input's own thread: classifies each
        message and queues it, nothing else. */
    class HardwareMidiInputListener final : public te::MidiInputDevice::Listener
    {
    public:
        explicit HardwareMidiInputListener (LiveMidiEventQueue& q) noexcept : queue (q) {}
        void handleIncomingMidiMessage (const juce::MidiMessage&) override;

    private:
        LiveMidiEventQueue& queue;
    };

    LiveMidiEventQueue& getQueue() noexcept                   { return *queue; }

    /** The tone a MIDI track without an instrument previews through; the manager adds
        it to the device's callbacks. */
    MidiPreviewSynth& getPreviewSynth() noexcept             { return *previewSynth; }

    /** Adds the listener to every physical MIDI input that does not have it yet; the
        same for one input (a physical one only), which must outlive this or be removed
        from the engine's list first. */
    void attachHardwareListener (te::DeviceManager&);
    void attachHardwareListenerTo (te::MidiInputDevice&);
    void detachHardwareListener (te::DeviceManager&);

    /** An empty id clears the thru track; another must name a MIDI track (else false and
        nothing changes). The inputs are synchronised afterwards. */
    bool setThruTrack (const juce::String& trackId);
    bool isThruTrack (const te::AudioTrack&) const;
    const juce::String& getThruTrackId() const noexcept      { return thruTrackId; }

    /** `ovTrackType` is "midi". */
    static bool isMidiTrack (const te::AudioTrack&);

    /** Whether one of the track's enabled plug-ins is an instrument that can play now. */
    static bool hasPlayableInstrument (te::AudioTrack&);

    /** The on-screen keyboard: reaches every armed, monitoring or thru MIDI track as live
        MIDI, and the queue with source 0. */
    void virtualNoteOn (int note, int velocity);
    void virtualNoteOff (int note);
    void virtualAllNotesOff();

    /** Item ids of the tracks that received a held virtual note (empty when not held). */
    std::vector<juce::uint64> getVirtualNoteHolders (int note) const;

    /** One preview note at a time: on the track's instrument, or on the preview synth when
        the MIDI track has none. */
    void previewNoteOn (const juce::String& trackId, int note, int velocity);
    void previewNoteOff (const juce::String& trackId, int note);
    void releasePreviewNote();

    struct HeldPreviewNote
    {
        juce::String trackId;
        int note = -1;
        bool usesSynth = false;
    };

    const HeldPreviewNote& getHeldPreviewNote() const noexcept { return heldPreview; }

    //==============================================================================
    /** The current MIDI record settings ("recording.setMidiRecordSettings", the transport
        state's "midiRecord"). A take copies them when it starts (the engine manager keeps
        the copy), so a change here reaches the next take. */
    MidiRecordSettings& getRecordSettings() noexcept          { return recordSettings; }
    const MidiRecordSettings& getRecordSettings() const noexcept { return recordSettings; }

    /** Set while a take that waits for its first note has not heard one. */
    bool isWaitingForNote() const noexcept                    { return waitingForNote; }
    void setWaitingForNote (bool waiting) noexcept            { waitingForNote = waiting; }

    /** What a new Edit starts with: the default record settings, no take waiting. */
    void resetRecordSettings()                                { recordSettings = {}; waitingForNote = false; }

    /** Ends what the old Edit holds (its tracks and ids are about to go) and clears the
        thru track. */
    void resetForNewEdit();

private:
    EngineManager& manager;

    // The queue outlives the listener that fills it.
    std::unique_ptr<LiveMidiEventQueue> queue { std::make_unique<LiveMidiEventQueue>() };
    std::unique_ptr<HardwareMidiInputListener> hardwareListener { std::make_unique<HardwareMidiInputListener> (*queue) };

    std::unordered_map<int, std::vector<juce::uint64>> heldVirtualNotes;
    HeldPreviewNote heldPreview;
    juce::String thruTrackId;
    MidiRecordSettings recordSettings;
    bool waitingForNote = false;
    std::unique_ptr<MidiPreviewSynth> previewSynth;

    JUCE_DECLARE_NON_COPYABLE (LiveMidi)
};

} // namespace ostrevane::engine
