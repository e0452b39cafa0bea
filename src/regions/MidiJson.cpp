/*
 * Converts MIDI notes and controller events between the engine's lists, juce::var objects, plain
 * records and JSON text. Data coming in is parsed, given an id that is unique within the caller's
 * set, and appended to a list. Data going out as whole lists first has missing or repeated ids
 * repaired on the list itself, so writing can change state. Positions are beats in the engine and
 * ticks outside, 960 to a beat. Controller values are 14-bit in the engine and seven-bit outside,
 * except pitch bend, which is signed around zero.
 */
#include "regions/MidiJson.h"
#include "base/ValueReading.h"
#include "regions/MidiNoteRecords.h"

#include "base/JsonWriter.h"
#include "te/Identifiers.h"

#include <charconv>
#include <cstdlib>
#include <atomic>
#include <random>

namespace ostrevane::regions
{

namespace IDs = te::IDs;

namespace
{
// The first half of a random (version 4) UUID in lower-case hex: 64 random bits with
// the version nibble set, as ids have always looked. A take writes thousands, so they
// come from one process-wide SplitMix64 sequence from a random start (one atomic step
// an id) rather than a freshly seeded UUID each; no thread keeps generator state of its
// own, which would enlarge every thread's static TLS and so eat into small stacks.
juce::String makeMidiId()
{
    static constexpr std::uint64_t golden = 0x9e3779b97f4a7c15ull;
    static std::atomic<std::uint64_t> sequence { [] { std::random_device device; return (std::uint64_t (device()) << 32) ^ device(); }() };

    // fetch_add returns the old value, so the step is added again to get this call's own state.
    // Relaxed order is enough because only the distinctness of the values matters, not their order
    // against other memory.
    auto z = sequence.fetch_add (golden, std::memory_order_relaxed) + golden;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    auto bits = z ^ (z >> 31);
    // Keeps the low half of that byte and sets the high half to 4: 0xa7 becomes 0x47, so the
    // thirteenth character is always '4'.
    bits = (bits & ~(std::uint64_t (0xf0) << 8)) | (std::uint64_t (0x40) << 8);   // byte 6 of the UUID

    static constexpr char digits[] = "0123456789abcdef";
    char text[16];

    for (int i = 0; i < 8; ++i)
    {
        // Takes the most significant byte first: i = 0 shifts by 56, i = 7 by 0.
        const auto byte = (unsigned) (bits >> (8 * (7 - i))) & 0xffu;
        text[2 * i] = digits[byte >> 4];
        text[2 * i + 1] = digits[byte & 0xfu];
    }

    // The buffer has no terminating zero, so the length must be passed.
    return juce::String (text, 16);
}

// The text printf's "%.6f" gives, without going through printf.
void appendFixed6 (char*& out, char* end, double value)
{
    // When the text does not fit, to_chars returns `end`, so later writes find no room instead of
    // running past the buffer.
    out = std::to_chars (out, end, value, std::chars_format::fixed, 6).ptr;
}

int cutInt (const juce::var& v, int fallback)
{
    // Only a missing value takes the fallback. Others go through double and lose their fraction
    // toward zero, so 60.9 gives 60.
    return v.isVoid() || v.isUndefined() ? fallback : static_cast<int> (static_cast<double> (v));
}

int clampChannel (int c) noexcept { return juce::jlimit (0, 15, c); }

void appendInt (std::string& out, int v)
{
    out += std::to_string (v);
}

// The first key opens the object and later ones add a comma; closing the brace is left to the
// caller. The key is not escaped, so it must be plain text.
void appendKey (std::string& out, bool& first, const char* key)
{
    out += first ? "{\"" : ",\"";
    first = false;
    out += key;
    out += "\":";
}
} // namespace

//==============================================================================
juce::String noteIdOf (const te::MidiNote& n)                   { return json::textOf (n.state[IDs::ostrevaneNoteId]); }
juce::String controllerIdOf (const te::MidiControllerEvent& e)  { return json::textOf (e.state[IDs::ostrevaneControllerId]); }

juce::String makeUniqueMidiId (const juce::String& wanted, UsedMidiIds& used)
{
    auto id = wanted;

    // A wanted id is kept when it is non-empty and still free. For "a", "a" and an empty id in
    // turn, the first keeps "a" and the other two get fresh ids.
    while (id.isEmpty() || used.count (id) != 0)
        id = makeMidiId();

    used.insert (id);
    return id;
}

bool isSupportedControllerType (int type) noexcept
{
    // Types 0 to 127 are the controller numbers themselves; the engine's other kinds have
    // constants of their own.
    return (type >= 0 && type < 128) || type == te::MidiControllerEvent::programChangeType
        || type == te::MidiControllerEvent::aftertouchType || type == te::MidiControllerEvent::pitchWheelType
        || type == te::MidiControllerEvent::channelPressureType;
}

void ensureUniqueNoteIds (te::MidiList& list)
{
    UsedMidiIds used;
    used.reserve (static_cast<size_t> (list.getNotes().size()) * 2);

    for (auto* n : list.getNotes())
    {
        const auto stored = noteIdOf (*n);
        const auto id = makeUniqueMidiId (stored, used);

        // Only a changed id is written, so a list already in order causes no state change for tree
        // listeners.
        if (id != stored)
            n->state.setProperty (IDs::ostrevaneNoteId, id, nullptr);
    }
}

void ensureUniqueControllerIds (te::MidiList& list)
{
    UsedMidiIds used;

    for (auto* e : list.getControllerEvents())
    {
        // Unsupported events get no id, matching controllerEventToVar, which leaves them out of
        // the output.
        if (! isSupportedControllerType (e->getType()))
            continue;

        const auto stored = controllerIdOf (*e);
        const auto id = makeUniqueMidiId (stored, used);

        if (id != stored)
            e->state.setProperty (IDs::ostrevaneControllerId, id, nullptr);
    }
}

//==============================================================================
int noteChannelOf (const te::MidiNote& n)
{
    return clampChannel (static_cast<int> (n.state.getProperty (IDs::ostrevaneChannel, 0)));
}

void setNoteChannel (juce::ValueTree& state, int channel)
{
    // Channel 0 is stored as no property at all, which noteChannelOf reads back as 0. A channel of
    // 20 is stored as 15, and a negative one counts as 0.
    if (channel > 0)
        state.setProperty (IDs::ostrevaneChannel, std::min (channel, 15), nullptr);
    else
        state.removeProperty (IDs::ostrevaneChannel, nullptr);
}

void setNoteChannel (te::MidiNote& n, int channel)
{
    setNoteChannel (n.state, channel);
}

int readChannelParam (const juce::var& object)
{
    // Rounds where cutInt would truncate, so 2.6 gives 3. The range is not limited here;
    // setNoteChannel does that when the value is stored.
    return juce::roundToInt (static_cast<double> (object.getProperty ("channel", 0)));
}

std::optional<NotePerformance> readNotePerformance (const te::MidiNote& n)
{
    const auto text = json::textOf (n.state[IDs::ostrevanePerformance]);

    if (text.isEmpty())
        return {};

    juce::StringArray fields;
    fields.addTokens (text, ",", {});

    // Exactly four fields are expected, in the order start, duration, velocity, pitch:
    // "480.000000,240.000000,100,60". Another count is treated as no performance.
    if (fields.size() != 4)
        return {};

    NotePerformance p;
    p.startTicks = fields[0].getDoubleValue();
    p.durationTicks = fields[1].getDoubleValue();
    p.velocity = static_cast<int> (std::strtol (fields[2].toRawUTF8(), nullptr, 10));
    p.pitch = static_cast<int> (std::strtol (fields[3].toRawUTF8(), nullptr, 10));
    return p;
}

void writeNotePerformance (juce::ValueTree& state, const std::optional<NotePerformance>& p)
{
    // No performance removes the property, so a stale one cannot stay on the note.
    if (! p.has_value())
    {
        state.removeProperty (IDs::ostrevanePerformance, nullptr);
        return;
    }

    // "%.6f,%.6f,%d,%d", written directly: a take writes this for thousands of notes.
    // The buffer holds the longest fixed-point double twice over.
    char buffer[1024];
    auto* out = buffer;
    auto* const end = buffer + sizeof (buffer);
    // Writes nothing once the buffer is full, in step with to_chars stopping at `end`.
    const auto comma = [&] { if (out != end) *out++ = ','; };

    appendFixed6 (out, end, p->startTicks);
    comma();
    appendFixed6 (out, end, p->durationTicks);
    comma();
    out = std::to_chars (out, end, p->velocity).ptr;
    comma();
    out = std::to_chars (out, end, p->pitch).ptr;
    state.setProperty (IDs::ostrevanePerformance, juce::String (buffer, (size_t) (out - buffer)), nullptr);
}

std::optional<NotePerformance> parseNotePerformance (const juce::var& note)
{
    const auto perf = note["performance"];

    if (! json::isObject (perf) || perf.isArray())
        return {};

    // Fields missing from the object become 0; the performance as a whole still counts as present.
    NotePerformance p;
    p.startTicks = static_cast<double> (perf.getProperty ("startTicks", 0.0));
    p.durationTicks = static_cast<double> (perf.getProperty ("durationTicks", 0.0));
    p.velocity = juce::roundToInt (static_cast<double> (perf.getProperty ("velocity", 0)));
    p.pitch = juce::roundToInt (static_cast<double> (perf.getProperty ("pitch", 0)));
    return p;
}

juce::var notePerformanceToVar (const NotePerformance& p)
{
    auto* o = new juce::DynamicObject();
    o->setProperty ("startTicks", p.startTicks);
    o->setProperty ("durationTicks", p.durationTicks);
    o->setProperty ("velocity", p.velocity);
    o->setProperty ("pitch", p.pitch);
    return juce::var (o);
}

//==============================================================================
namespace
{
    // Shared end of addNoteFromVar and addNoteFromRecord. Builds the complete node first, then
    // appends it and finds the note the list made for it. The id finally used may differ from the
    // wanted one and is added to `used`.
    te::MidiNote* appendNote (te::MidiList& list, int pitch, int velocity, const juce::String& wantedId, bool muted, int channel,
                              const std::optional<NotePerformance>& performance, double startBeat, double lengthBeats, UsedMidiIds& used)
    {
        // A negative length becomes 0, and so does NaN, because its comparison with 0 is false.
        auto state = te::MidiNote::createNoteValueTree (pitch, startBeat, lengthBeats > 0.0 ? lengthBeats : 0.0, velocity, 0);
        state.setProperty (IDs::ostrevaneNoteId, makeUniqueMidiId (wantedId, used), nullptr);

        if (muted)
            state.setProperty (IDs::m, true, nullptr);

        setNoteChannel (state, channel);
        writeNotePerformance (state, performance);

        // Appending the finished node makes the list create the note in one step. The
        // list keeps its notes by start: one added in time order is its last, so look
        // from the end.
        list.state.appendChild (state, nullptr);
        const auto& notes = list.getNotes();

        // Comparing ValueTrees tests for the same node, not equal contents, so a twin note with
        // the same pitch and start is not returned by mistake.
        for (int i = notes.size(); --i >= 0;)
            if (notes.getUnchecked (i)->state == state)
                return notes.getUnchecked (i);

        return nullptr;
    }
}

te::MidiNote* addNoteFromVar (te::MidiList& list, const juce::var& note, double startBeat, double lengthBeats, UsedMidiIds& used)
{
    // A missing pitch becomes 60 and a missing velocity 100. The position comes from the caller's
    // beats; ticks in the object are not looked at here.
    return appendNote (list, cutInt (note.getProperty ("pitch", {}), 60), cutInt (note.getProperty ("velocity", {}), 100),
                       json::textOf (note.getProperty ("id", {})), json::boolOf (note.getProperty ("muted", false)),
                       readChannelParam (note), parseNotePerformance (note), startBeat, lengthBeats, used);
}

te::MidiNote* addNoteFromRecord (te::MidiList& list, const NoteRecord& note, double startBeat, double lengthBeats, UsedMidiIds& used)
{
    return appendNote (list, note.pitch, note.velocity, note.id, note.muted, note.channel, note.performance, startBeat, lengthBeats, used);
}

int readControllerNumber (const juce::var& object)
{
    // -1 marks an absent number, which parseControllerSpec then refuses as below 0.
    if (! object.hasProperty ("controller"))
        return -1;

    return juce::roundToInt (static_cast<double> (object["controller"]));
}

std::optional<ControllerSpec> parseControllerSpec (const juce::var& c)
{
    const auto type = json::textOf (c.getProperty ("type", {}));
    const auto v = juce::roundToInt (static_cast<double> (c.getProperty ("value", 0)));
    // Scales the seven-bit value to the engine's 14-bit range: 100 gives 12800, and 200 is limited
    // to 127 and gives 16256.
    const auto sevenBit = juce::jlimit (0, 127, v) * 128;

    if (type == "cc" || type == "polyPressure")
    {
        const auto number = readControllerNumber (c);

        // An out-of-range number rejects the whole event and is not limited, since another number
        // would address another controller or note.
        if (number < 0 || number > 127)
            return {};

        if (type == "cc")
            return ControllerSpec { number, sevenBit, 0 };

        // For polyphonic pressure the number is a note, so it travels as metadata while the type
        // says what kind of event it is.
        return ControllerSpec { te::MidiControllerEvent::aftertouchType, sevenBit, number };
    }

    // Bend arrives centred on 0 and is stored centred on 8192: 0 gives 8192, -8192 gives 0, and
    // 9000 is limited to 16383.
    if (type == "pitchBend")
        return ControllerSpec { te::MidiControllerEvent::pitchWheelType, juce::jlimit (0, 16383, v + 8192), 0 };

    if (type == "channelPressure")
        return ControllerSpec { te::MidiControllerEvent::channelPressureType, sevenBit, 0 };

    if (type == "programChange")
        return ControllerSpec { te::MidiControllerEvent::programChangeType, sevenBit, 0 };

    return {};
}

bool addControllerFromVar (te::MidiList& list, const juce::var& c, double beat, UsedMidiIds& used)
{
    const auto spec = parseControllerSpec (c);

    if (! spec.has_value())
        return false;

    // An event before the start of the list is moved to beat 0.
    auto* event = list.addControllerEvent (te::BeatPosition::fromBeats (std::max (beat, 0.0)), spec->type, spec->value14, spec->metadata, nullptr);

    if (event == nullptr)
        return false;

    // The id is claimed only after the event exists, so a refused event does not use one up.
    event->state.setProperty (IDs::ostrevaneControllerId, makeUniqueMidiId (json::textOf (c.getProperty ("id", {})), used), nullptr);

    const auto channel = clampChannel (cutInt (c.getProperty ("channel", {}), 0));

    // Channel 0 is left unstored, as for notes.
    if (channel != 0)
        event->state.setProperty (IDs::ostrevaneChannel, channel, nullptr);

    return true;
}

// Appends to what the list already holds. Notes and controllers have separate id sets, so a note
// and a controller may share an id.
void addMidiFromVar (te::MidiList& list, const juce::var& object)
{
    if (const auto* notes = object["midiNotes"].getArray())
    {
        UsedMidiIds used;

        // A start of 480 ticks becomes beat 0.5. A missing start means 0 and a missing duration
        // 960 ticks, one beat.
        for (const auto& n : *notes)
            addNoteFromVar (list, n, static_cast<double> (n.getProperty ("startTicks", 0.0)) / 960.0,
                            static_cast<double> (n.getProperty ("durationTicks", 960.0)) / 960.0, used);
    }

    if (const auto* controllers = object["midiControllers"].getArray())
    {
        UsedMidiIds used;

        for (const auto& c : *controllers)
            addControllerFromVar (list, c, static_cast<double> (c.getProperty ("ticks", 0.0)) / 960.0, used);
    }
}

void setTakesFromVar (te::MidiClip& clip, const juce::var& takes, int activeIndex)
{
    const auto* array = takes.getArray();

    if (array == nullptr || array->isEmpty())
        return;

    const auto n = array->size();

    // The clip's existing sequence counts as one take, so an array of three adds two.
    for (int i = 0; i < n - 1; ++i)
        clip.addEmptyTake();

    for (int j = 0; j < n; ++j)
    {
        // A single take adds no takes to the clip, so its content goes straight into the clip's
        // sequence.
        auto* list = n == 1 ? &clip.getSequence() : clip.getTakeSequence (j);

        if (list != nullptr)
            addMidiFromVar (*list, array->getReference (j));
    }

    // Chosen after the takes are filled, and limited to those present: with three takes, index 5
    // selects 2 and -1 selects 0.
    if (n > 1)
        clip.setCurrentTake (juce::jlimit (0, n - 1, activeIndex));
}

//==============================================================================
juce::var controllerEventToVar (const te::MidiControllerEvent& e, double ticks)
{
    const auto type = e.getType();

    if (! isSupportedControllerType (type))
        return {};

    const auto value = e.getControllerValue();
    // The reverse of the scaling in parseControllerSpec: 12800 gives 100. Values outside the
    // 14-bit range go to 0 or 127.
    const auto sevenBit = value < 0 ? 0 : (value > 16383 ? 127 : value / 128);

    auto* o = new juce::DynamicObject();
    o->setProperty ("id", controllerIdOf (e));

    if (type < 128)
    {
        o->setProperty ("type", "cc");
        o->setProperty ("controller", type);
        o->setProperty ("value", sevenBit);
    }
    else if (type == te::MidiControllerEvent::programChangeType)
    {
        o->setProperty ("type", "programChange");
        o->setProperty ("value", sevenBit);
    }
    else if (type == te::MidiControllerEvent::aftertouchType)
    {
        o->setProperty ("type", "polyPressure");
        // The metadata holds the note number that parseControllerSpec put there.
        o->setProperty ("controller", e.getMetadata());
        o->setProperty ("value", sevenBit);
    }
    else if (type == te::MidiControllerEvent::pitchWheelType)
    {
        o->setProperty ("type", "pitchBend");
        // Shifts the centre back to zero: a stored 8192 gives 0, and 16383 gives 8191.
        o->setProperty ("value", juce::jlimit (-8192, 8191, value - 8192));
    }
    else
    {
        // Unsupported types have returned above, so only channel pressure can reach this branch.
        o->setProperty ("type", "channelPressure");
        o->setProperty ("value", sevenBit);
    }

    o->setProperty ("ticks", ticks);
    o->setProperty ("channel", clampChannel (static_cast<int> (e.state.getProperty (IDs::ostrevaneChannel, 0))));
    return juce::var (o);
}

juce::var controllersToVarArray (te::MidiList& list)
{
    // Must come before the loop, which copies each id out as it stands.
    ensureUniqueControllerIds (list);

    juce::Array<juce::var> result;

    for (auto* e : list.getControllerEvents())
    {
        auto v = controllerEventToVar (*e, e->getBeatPosition().inBeats() * 960.0);

        // Drops the void answers given for unsupported events.
        if (json::isObject (v))
            result.add (v);
    }

    return result;
}

void writeNoteToObject (const te::MidiNote& n, juce::DynamicObject& o)
{
    o.setProperty ("id", noteIdOf (n));
    o.setProperty ("pitch", n.getNoteNumber());
    o.setProperty ("startTicks", n.getStartBeat().inBeats() * 960.0);
    o.setProperty ("durationTicks", n.getLengthBeats().inBeats() * 960.0);
    o.setProperty ("velocity", n.getVelocity());
    // The channel is written even when 0, while the muted flag and the performance appear only
    // when the note has them.
    o.setProperty ("channel", noteChannelOf (n));

    if (n.isMute())
        o.setProperty ("muted", true);

    if (const auto p = readNotePerformance (n))
        o.setProperty ("performance", notePerformanceToVar (*p));
}

juce::var noteToVar (const te::MidiNote& n)
{
    auto* o = new juce::DynamicObject();
    writeNoteToObject (n, *o);
    return juce::var (o);
}

juce::var midiListToVar (te::MidiList& list)
{
    // Repairs ids on the notes themselves, so the ids written out are the ones later lookups find
    // in the list.
    ensureUniqueNoteIds (list);

    juce::Array<juce::var> notes;
    notes.ensureStorageAllocated (list.getNotes().size());

    for (auto* n : list.getNotes())
        notes.add (noteToVar (*n));

    auto* o = new juce::DynamicObject();
    o->setProperty ("midiNotes", notes);
    o->setProperty ("midiControllers", controllersToVarArray (list));
    return juce::var (o);
}

// Appends the same keys in the same order as writeNoteToObject, without building an object. The
// closing brace is left off, so a caller can add more keys and must then close the object itself.
void writeNoteToJsonText (const te::MidiNote& n, std::string& out)
{
    bool first = true;
    appendKey (out, first, "id");
    json::appendQuoted (out, noteIdOf (n));
    appendKey (out, first, "pitch");
    appendInt (out, n.getNoteNumber());
    appendKey (out, first, "startTicks");
    out += json::formatDouble (n.getStartBeat().inBeats() * 960.0);
    appendKey (out, first, "durationTicks");
    out += json::formatDouble (n.getLengthBeats().inBeats() * 960.0);
    appendKey (out, first, "velocity");
    appendInt (out, n.getVelocity());
    appendKey (out, first, "channel");
    appendInt (out, noteChannelOf (n));

    if (n.isMute())
    {
        appendKey (out, first, "muted");
        out += "true";
    }

    if (const auto p = readNotePerformance (n))
    {
        appendKey (out, first, "performance");
        json::write (out, notePerformanceToVar (*p), json::Layout::compact);
    }
}

void writeNotesJson (std::string& out, te::MidiList& list)
{
    ensureUniqueNoteIds (list);

    out += '[';
    bool first = true;

    for (auto* n : list.getNotes())
    {
        if (! first)
            out += ',';

        first = false;
        writeNoteToJsonText (*n, out);
        // Closes the object that writeNoteToJsonText left open.
        out += '}';
    }

    out += ']';
}

void writeControllersJson (std::string& out, te::MidiList& list)
{
    json::write (out, controllersToVarArray (list), json::Layout::compact);
}

//==============================================================================
NoteRecord noteRecordFromNote (const te::MidiNote& n)
{
    // Copies the id as stored, without repair, so it is empty for a note that has none yet.
    NoteRecord r;
    r.id = noteIdOf (n);
    r.pitch = n.getNoteNumber();
    r.startTicks = n.getStartBeat().inBeats() * 960.0;
    r.durationTicks = n.getLengthBeats().inBeats() * 960.0;
    r.velocity = n.getVelocity();
    r.channel = noteChannelOf (n);
    r.muted = n.isMute();
    r.performance = readNotePerformance (n);
    return r;
}

// Start and duration are not put into the object; a caller that needs them has to add them.
juce::var noteRecordToVar (const NoteRecord& r)
{
    auto* o = new juce::DynamicObject();

    // Left out when empty; a note added from such an object gets a fresh id.
    if (r.id.isNotEmpty())
        o->setProperty ("id", r.id);

    o->setProperty ("pitch", r.pitch);
    o->setProperty ("velocity", r.velocity);

    if (r.channel != 0)
        o->setProperty ("channel", r.channel);

    if (r.muted)
        o->setProperty ("muted", true);

    if (r.performance.has_value())
        o->setProperty ("performance", notePerformanceToVar (*r.performance));

    return juce::var (o);
}

ControllerRecord controllerRecordFromVar (const juce::var& v)
{
    ControllerRecord r;
    r.id = json::textOf (v.getProperty ("id", {}));
    r.type = json::textOf (v.getProperty ("type", {}));
    // A missing controller becomes -1, which controllerRecordToVar leaves out again, so absence
    // survives the round trip.
    r.controller = v.hasProperty ("controller") ? cutInt (v["controller"], -1) : -1;
    // The value is cut to an integer but not limited, so a negative pitch bend is kept;
    // parseControllerSpec applies the ranges.
    r.value = cutInt (v.getProperty ("value", {}), 0);
    r.ticks = static_cast<double> (v.getProperty ("ticks", 0.0));
    r.channel = cutInt (v.getProperty ("channel", {}), 0);
    return r;
}

juce::var controllerRecordToVar (const ControllerRecord& r)
{
    auto* o = new juce::DynamicObject();

    if (r.id.isNotEmpty())
        o->setProperty ("id", r.id);

    o->setProperty ("type", r.type);

    // Controller 0 is a valid number, so only negative ones count as absent.
    if (r.controller >= 0)
        o->setProperty ("controller", r.controller);

    o->setProperty ("value", r.value);
    o->setProperty ("ticks", r.ticks);

    if (r.channel != 0)
        o->setProperty ("channel", r.channel);

    return juce::var (o);
}

} // namespace ostrevane::regions
