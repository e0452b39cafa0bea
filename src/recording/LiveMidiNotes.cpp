#include "recording/RecordingManager.h"

namespace ostrevane
{

juce::var liveMidiEventToVar (const LiveMidiEvent& event)
{
    const bool on = event.kind == LiveMidiEvent::noteOn;

    auto* o = new juce::DynamicObject();
    o->setProperty ("type", on ? "noteOn" : "noteOff");
    o->setProperty ("pitch", (int) event.number);
    o->setProperty ("velocity", on ? (int) event.value : 0);
    o->setProperty ("channel", (int) event.channel);
    return juce::var (o);
}

bool RecordingManager::pollHardwareMidi (LiveMidiEventQueue& queue, const std::function<void (const juce::var&)>& onNoteEvent)
{
    bool startedTake = false;
    LiveMidiEvent event;

    while (queue.pop (event))
    {
        const bool noteOn = event.kind == LiveMidiEvent::noteOn;
        const bool noteOff = event.kind == LiveMidiEvent::noteOff;

        if ((noteOn || noteOff) && onNoteEvent != nullptr)
            onNoteEvent (liveMidiEventToVar (event));

        // The keyboard's own notes were recorded when they were played.
        if (event.source != LiveMidiEvent::hardwareInput || engine.getEdit() == nullptr)
            continue;

        if (! takeActive)
        {
            captureHardwareEvent (event);
        }
        else if (waitingForFirstNote && noteOn)
        {
            if (beginTakeOnFirstNote())
            {
                firstNote = { true, event.number, std::max (1, (int) event.value), event.channel, -1.0 };
                startedTake = true;
            }
        }
        else if (takeActive && noteOff && firstNote.pending && firstNote.durationTicks < 0.0
                 && event.number == firstNote.pitch && event.channel == firstNote.channel)
        {
            // Later notes are the engine's to record; only the first one's end is kept here.
            firstNote.durationTicks = std::max (0.0, elapsedTakeTicks());
        }
    }

    return startedTake;
}

} // namespace ostrevane
