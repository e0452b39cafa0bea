#include "bridge/commands/MidiTakeCommands.h"

#include "bridge/CommandServices.h"
#include "bridge/commands/SessionCommandHooks.h"
#include "bridge/StatePushes.h"
#include "engine/EngineManager.h"

namespace ostrevane::bridge
{

namespace
{
    using S = CommandServices;
    using C = CommandCall;

    // The page sees the new options in the transport state before the reply arrives.
    juce::var setMidiRecordSettings (S& s, const C& c)
    {
        auto result = s.engine->setMidiRecordSettings (c.params);
        s.pushes->pushTransportState();
        return result;
    }

    juce::var applyRetrospective (S& s, const C& c)
    {
        if (s.applyRetrospectiveMidi == nullptr)
            return {};

        // The hook pushes the region list before the answer goes back.
        return s.applyRetrospectiveMidi (readTextParam (c.params, "trackId"));
    }

    const MethodRow midiTakeMethodRows[] {
        { "recording.setMidiRecordSettings", setMidiRecordSettings },
        { "recording.applyRetrospective",    applyRetrospective },
    };
} // namespace

std::span<const MethodRow> midiTakeRows()
{
    return midiTakeMethodRows;
}

} // namespace ostrevane::bridge
