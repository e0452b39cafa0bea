/*
 * Converts the MIDI recording options to and from property values, and decides which recorded
 * event kinds pass the input filter. One table of kinds and names serves both directions: toVar
 * walks it to write the filter's types, and parseMidiRecordSettings looks incoming texts up in it.
 * Parsing starts from a copy of the current settings and overwrites only the values it recognises,
 * so a partial or faulty request keeps the rest. The mode names have their own pairs of small
 * functions, which must stay in step with each other.
 */
#include "engine/MidiRecordSettings.h"
#include "base/ValueReading.h"

#include <algorithm>

namespace ostrevane::engine
{

const std::vector<std::pair<MidiRecordEventType, juce::String>>& midiRecordEventTypeNames()
{
    // Built once, on the first call, and shared afterwards. The row order is also the order in
    // which toVar writes the types, so moving a row changes the written result.
    static const std::vector<std::pair<MidiRecordEventType, juce::String>> names {
        { MidiRecordEventType::notes, "notes" },
        { MidiRecordEventType::controllers, "controllers" },
        { MidiRecordEventType::pitchBend, "pitchBend" },
        { MidiRecordEventType::channelPressure, "channelPressure" },
        { MidiRecordEventType::polyPressure, "polyPressure" },
        { MidiRecordEventType::programChange, "programChange" },
    };
    return names;
}

std::optional<MidiRecordEventType> findMidiRecordEventType (const juce::String& name)
{
    for (const auto& [type, typeName] : midiRecordEventTypeNames())
        if (typeName == name)
            return type;

    return std::nullopt;
}

bool MidiRecordInputFilter::holds (MidiRecordEventType type) const noexcept
{
    return std::find (types.begin(), types.end(), type) != types.end();
}

bool MidiRecordInputFilter::keeps (MidiRecordEventType type) const noexcept
{
    // An empty type list is a valid filter: with "only" it keeps nothing, and with "allExcept" it
    // keeps everything.
    switch (mode)
    {
        case InputFilterMode::only:       return holds (type);
        case InputFilterMode::allExcept:  return ! holds (type);
        case InputFilterMode::all:        break;
    }
    return true;
}

bool MidiRecordInputFilter::keepsControllerKind (const juce::String& kind) const
{
    // "cc" is not a name in the table, so it is mapped by hand; other texts go through the table.
    // With mode "only" and types {controllers}, "cc" is kept and "pitchBend" is dropped.
    const auto type = kind == "cc" ? std::optional<MidiRecordEventType> (MidiRecordEventType::controllers)
                                   : findMidiRecordEventType (kind);

    if (! type.has_value() || *type == MidiRecordEventType::notes)
        return true;

    return keeps (*type);
}

namespace
{
    juce::String releaseModeName (MergeReleaseMode mode)
    {
        // The latch case leaves the switch for the shared return, so a value outside the enum is
        // written as "latch" too.
        switch (mode)
        {
            case MergeReleaseMode::latchUntilNextEvent: return "latchUntilNextEvent";
            case MergeReleaseMode::touch:               return "touch";
            case MergeReleaseMode::latch:               break;
        }
        return "latch";
    }

    juce::String filterModeName (InputFilterMode mode)
    {
        switch (mode)
        {
            case InputFilterMode::only:       return "only";
            case InputFilterMode::allExcept:  return "allExcept";
            case InputFilterMode::all:        break;
        }
        return "all";
    }

    std::optional<MergeReleaseMode> releaseModeNamed (const juce::String& text)
    {
        if (text == "latch")                return MergeReleaseMode::latch;
        if (text == "latchUntilNextEvent")  return MergeReleaseMode::latchUntilNextEvent;
        if (text == "touch")                return MergeReleaseMode::touch;
        return std::nullopt;
    }

    std::optional<InputFilterMode> filterModeNamed (const juce::String& text)
    {
        if (text == "all")        return InputFilterMode::all;
        if (text == "only")       return InputFilterMode::only;
        if (text == "allExcept")  return InputFilterMode::allExcept;
        return std::nullopt;
    }

    // Mode and types are read independently: an unknown mode still lets a valid type list through,
    // and the other way round.
    void readInputFilter (MidiRecordInputFilter& filter, const juce::var& params)
    {
        if (const auto mode = filterModeNamed (json::textOf (params.getProperty ("mode", juce::var()))))
            filter.mode = *mode;

        const auto types = params.getProperty ("types", juce::var());
        if (! types.isArray())
            return;

        // An array replaces the whole list, even when it is empty. Unknown names and repeats are
        // passed over, so ["notes", "foo", "notes"] gives {notes}.
        filter.types.clear();
        for (const auto& element : *types.getArray())
            if (const auto type = findMidiRecordEventType (json::textOf (element)))
                if (! filter.holds (*type))
                    filter.types.push_back (*type);
    }
}

juce::var MidiRecordSettings::toVar() const
{
    juce::Array<juce::var> typeNames;
    // Walking the table rather than the filter's own list gives a fixed order: {pitchBend, notes}
    // is written as ["notes", "pitchBend"].
    for (const auto& [type, name] : midiRecordEventTypeNames())
        if (inputFilter.holds (type))
            typeNames.add (name);

    auto* filter = new juce::DynamicObject();
    filter->setProperty ("mode", filterModeName (inputFilter.mode));
    filter->setProperty ("types", typeNames);

    auto* object = new juce::DynamicObject();
    object->setProperty ("merge", merge);
    object->setProperty ("mergeReleaseMode", releaseModeName (mergeReleaseMode));
    object->setProperty ("waitForNote", waitForNote);
    // The var takes shared ownership of the reference-counted object, so nothing here deletes it.
    object->setProperty ("inputFilter", juce::var (filter));
    return juce::var (object);
}

MidiRecordSettings parseMidiRecordSettings (const MidiRecordSettings& current, const juce::var& params)
{
    auto result = current;
    auto* object = params.getDynamicObject();
    if (object == nullptr)
        return result;

    if (object->hasProperty ("merge"))
        result.merge = json::boolOf (object->getProperty ("merge"));

    if (object->hasProperty ("mergeReleaseMode"))
        if (const auto mode = releaseModeNamed (json::textOf (object->getProperty ("mergeReleaseMode"))))
            result.mergeReleaseMode = *mode;

    if (object->hasProperty ("waitForNote"))
        result.waitForNote = json::boolOf (object->getProperty ("waitForNote"));

    // A missing key gives a void value, which has no dynamic object, so the current filter then
    // stays as it is.
    const auto filter = object->getProperty ("inputFilter");
    if (filter.getDynamicObject() != nullptr)
        readInputFilter (result.inputFilter, filter);

    return result;
}

} // namespace ostrevane::engine
