/*
 * Turns the page's MIDI region calls into operations of the region manager, then pushes the region
 * list and returns the result, so the push is made before the reply. All handlers work on the
 * region service in CommandServices and need it to be present. Creation, real-time properties,
 * playback MIDI and take choice have handlers of their own, while the note and controller edits
 * share one template that the method table fills in.
 */
#include "bridge/BridgeMessages.h"
#include "base/ValueReading.h"
#include "bridge/CommandServices.h"
#include "bridge/PositionParams.h"
#include "bridge/commands/CommandFamilies.h"
#include "bridge/commands/RegionCommands.h"
#include "bridge/commands/SessionCommandHooks.h"
#include "regions/ClipProperties.h"

/** The MIDI region rows of the regions family: "regions.createMidi", notes,
    controllers, playback MIDI, takes and real-time properties. */
namespace ostrevane::bridge
{

namespace
{
    using S = CommandServices;
    using C = CommandCall;

    juce::String regionIdOf (const C& c)
    {
        return json::textOf (c.params.getProperty ("regionId", {}));
    }

    void push (S& s)
    {
        s.regions->pusher.pushRegionList (false);
    }

    /** The parameters of "regions.createMidi", read once. */
    regions::CreateMidiRegionRequest readCreateRequest (const juce::var& params, const te::TempoSequence* tempo)
    {
        regions::CreateMidiRegionRequest r;
        r.trackId = json::textOf (params.getProperty ("trackId", {}));
        // Start, end and clip offset each go through a reader that gets a tick name, a millisecond
        // name and the tempo sequence. The loop lengths below are instead copied as two separate
        // fields, 0 when absent, and left for the region manager to interpret.
        r.startTicks = readNumberParam (params, "startTicks", "startMillis", tempo);
        r.endTicks = readNumberParam (params, "endTicks", "endMillis", tempo);
        r.color = json::textOf (params.getProperty ("color", {}));
        r.midiNotes = params.getProperty ("midiNotes", {});
        r.regionId = json::textOf (params.getProperty ("regionId", {}));
        r.loopEnabled = json::boolOf (params.getProperty ("loopEnabled", false));
        r.loopLengthTicks = static_cast<double> (params.getProperty ("loopLengthTicks", 0.0));
        r.loopLengthMillis = static_cast<double> (params.getProperty ("loopLengthMillis", 0.0));
        r.midiControllers = params.getProperty ("midiControllers", {});
        r.linkGroupId = json::textOf (params.getProperty ("linkGroupId", {}));
        r.midiTakes = params.getProperty ("midiTakes", {});
        // -1 marks a request that names no take, since 0 is a valid index.
        r.activeMidiTake = readIntParam (params, "activeMidiTake", -1);
        r.realTimeProperties = params.getProperty ("realTimeProperties", {});
        r.muted = json::boolOf (params.getProperty ("muted", false));
        r.clipStartOffsetTicks = readNumberParam (params, "clipStartOffsetTicks", "clipStartOffsetMillis", tempo);
        r.omitMidiContentInResult = json::boolOf (params.getProperty ("omitMidiContentInResult", false));
        return r;
    }

    juce::var createMidi (S& s, const C& c)
    {
        auto result = s.regions->regions.createMidiRegion (readCreateRequest (c.params, s.regions->tempo()));
        push (s);
        return result;
    }

    juce::var setRealTimeProperties (S& s, const C& c)
    {
        auto& regions = s.regions->regions;
        juce::var result;

        // The cast gives null both for an unknown id and for a clip that is not MIDI; the result
        // then stays void and goes to makeNotFoundResult, after a region list push that happens
        // either way.
        if (auto* midi = dynamic_cast<te::MidiClip*> (regions.findClip (regionIdOf (c))))
        {
            // Written before the region is described, so the reply is built from the new
            // properties.
            regions::applyRealTimeProperties (midi->state, c.params.getProperty ("realTimeProperties", {}));
            result = regions.regionToVar (*midi);
        }

        push (s);
        return makeNotFoundResult (result, "MIDI region");
    }

    juce::var setPlaybackMidi (S& s, const C& c)
    {
        auto result = s.regions->regions.setPlaybackMidi (c.params.getProperty ("ops", {}));
        push (s);
        return result;
    }

    juce::var selectMidiTake (S& s, const C& c)
    {
        auto& regions = s.regions->regions;
        const auto takeIndex = static_cast<int> (c.params.getProperty ("takeIndex", -1));
        auto* midi = dynamic_cast<te::MidiClip*> (regions.findClip (regionIdOf (c)));

        if (midi == nullptr)
            return makeBridgeError ("NOT_FOUND", "MIDI region not found");

        // A clip without takes counts as having one, so index 0 is accepted for it.
        const auto count = midi->hasAnyTakes() ? midi->getNumTakes (true) : 1;

        // The unsigned comparison covers both ends at once: a missing index reads as -1, becomes
        // 4294967295 and is refused. With three takes, 0 to 2 pass and 3 fails.
        if (static_cast<unsigned int> (takeIndex) >= static_cast<unsigned int> (count))
            return makeBridgeError ("VALIDATION", "No such MIDI take");

        if (midi->hasAnyTakes())
            midi->setCurrentTake (takeIndex);

        auto result = regions.regionToVar (*midi);
        push (s);
        return result;
    }

    /** A note or controller edit: the region manager's operation on the param named. */
    using NoteEdit = juce::var (regions::RegionManager::*) (const juce::String&, const juce::var&);

    // The operation and its parameter name are template arguments, so each row in the table gets a
    // plain function with the handler signature. A new edit of the same shape needs a row and, at
    // most, a new key.
    template <NoteEdit operation, const char* key>
    juce::var editNotes (S& s, const C& c)
    {
        auto result = (s.regions->regions.*operation) (regionIdOf (c), c.params.getProperty (key, {}));
        push (s);
        return makeNotFoundResult (result, "MIDI region");
    }

    // Named arrays because a string literal cannot be a template argument; the text must match the
    // parameter the page sends.
    constexpr char midiNotes[] = "midiNotes";
    constexpr char midiControllers[] = "midiControllers";
    constexpr char noteKeys[] = "noteKeys";

    using R = regions::RegionManager;
    constexpr Traits listed = answersBySnapshot;

    const MethodRow midiRegionMethodRows[] {
        { "regions.createMidi",            createMidi,            onMessageThread, listed | passive | fromRequestFile },
        { "regions.setRealTimeProperties", setRealTimeProperties, onMessageThread, listed },
        { "regions.setPlaybackMidi",       setPlaybackMidi,       onMessageThread, listed | fromRequestFile },
        { "regions.selectMidiTake",        selectMidiTake,        onMessageThread, listed },
        { "regions.setMidiControllers",    editNotes<&R::setMidiControllers, midiControllers>, onMessageThread, listed | fromRequestFile },
        { "regions.setMidiNotes",          editNotes<&R::setMidiNotes, midiNotes>,             onMessageThread, listed | fromRequestFile },
        { "regions.appendMidiNotes",       editNotes<&R::appendMidiNotes, midiNotes>,          onMessageThread, listed | fromRequestFile },
        { "regions.upsertMidiNotes",       editNotes<&R::upsertMidiNotes, midiNotes>,          onMessageThread, listed | fromRequestFile },
        { "regions.deleteMidiNotes",       editNotes<&R::deleteMidiNotes, noteKeys>,           onMessageThread, listed | fromRequestFile },
    };
} // namespace

std::span<const MethodRow> midiRegionRows()
{
    return midiRegionMethodRows;
}

} // namespace ostrevane::bridge
