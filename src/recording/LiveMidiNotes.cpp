#include "recording/RecordingManager.h"

#include <cstring>
#include <string_view>
#include <optional>

namespace ostrevane::recording
{
using engine::LiveMidiEvent, engine::LiveMidiEventQueue;

juce::var liveMidiEventToVar (const LiveMidiEvent& event)
{
    // One of these for every note played: the names and the two type texts are made
    // once, and the members go in together rather than one look-up and growth each.
    static const juce::Identifier type ("type"), pitch ("pitch"), velocity ("velocity"), channel ("channel");
    static const juce::var noteOnText ("noteOn"), noteOffText ("noteOff");

    const bool on = event.kind == LiveMidiEvent::noteOn;

    auto* o = new juce::DynamicObject();
    o->getProperties() = juce::NamedValueSet { { type, on ? noteOnText : noteOffText },
                                               { pitch, (int) event.number },
                                               { velocity, on ? (int) event.value : 0 },
                                               { channel, (int) event.channel } };
    return juce::var (o);
}

void appendMidiInputEventText (std::string& out, const LiveMidiEvent& event)
{
    // Byte for byte what the event channel's single-line writer makes of the envelope
    // {"event": "midiInput", "data": liveMidiEventToVar (event)}, put together in a
    // fixed buffer: the fixed parts are copied by their known lengths and the three
    // numbers (0 to 255) written digit by digit.
    static constexpr std::string_view onHead = R"({"event": "midiInput", "data": {"type": "noteOn", "pitch": )";
    static constexpr std::string_view offHead = R"({"event": "midiInput", "data": {"type": "noteOff", "pitch": )";
    static constexpr std::string_view velocityKey = R"(, "velocity": )";
    static constexpr std::string_view channelKey = R"(, "channel": )";

    char buffer[128];
    char* p = buffer;

    const auto text = [&p] (std::string_view t)
    {
        std::memcpy (p, t.data(), t.size());
        p += t.size();
    };

    const auto number = [&p] (unsigned value)
    {
        if (value >= 100)
            *p++ = (char) ('0' + value / 100);
        if (value >= 10)
            *p++ = (char) ('0' + value / 10 % 10);
        *p++ = (char) ('0' + value % 10);
    };

    const bool on = event.kind == LiveMidiEvent::noteOn;
    text (on ? onHead : offHead);
    number (event.number);
    text (velocityKey);
    number (on ? event.value : 0u);
    text (channelKey);
    number (event.channel);
    text ("}}");

    out.append (buffer, (size_t) (p - buffer));
}

bool RecordingManager::pollHardwareMidi (LiveMidiEventQueue& queue, const std::function<void (const LiveMidiEvent&)>& onNoteEvent)
{
    bool startedTake = false;
    LiveMidiEvent event;

    // Whether played notes are kept for a retrospective take: asked once per poll, as
    // nothing during it changes the answer but a take starting.
    std::optional<bool> keepForRetrospective;

    while (queue.pop (event))
    {
        const bool noteOn = event.kind == LiveMidiEvent::noteOn;
        const bool noteOff = event.kind == LiveMidiEvent::noteOff;

        if ((noteOn || noteOff) && onNoteEvent != nullptr)
            onNoteEvent (event);

        // The keyboard's own notes were recorded when they were played.
        if (event.source != LiveMidiEvent::hardwareInput || engine.getEdit() == nullptr)
            continue;

        if (! takeActive)
        {
            if (! keepForRetrospective.has_value())
                keepForRetrospective = shouldCaptureRetrospectiveMidi();

            if (*keepForRetrospective)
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

} // namespace ostrevane::recording
