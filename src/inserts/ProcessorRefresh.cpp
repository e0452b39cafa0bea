/*
 * Serves three requests about hosted plug-ins: their note names, their description as XML, and a
 * refresh that writes an Audio Unit's own state back into it. The refresh runs over a list of
 * insert ids and reports success or an error for each distinct one. Inside it, failures travel as
 * text, with an empty string meaning success. Parameter values are recorded before the state is
 * touched and compared afterwards, so a restore that alters the sound settings is reported.
 */
#include "inserts/AudioUnitPaths.h"
#include "base/ValueReading.h"
#include "inserts/InsertManager.h"

#include "te/hosting/ExternalPlugin.h"

#include <cmath>

namespace ostrevane::inserts
{

namespace
{
    struct ParameterSnapshot
    {
        juce::String id;
        int index = 0;
        float value = 0.0f;
    };

    juce::String parameterIdOf (juce::AudioProcessorParameter& p)
    {
        if (auto* withId = dynamic_cast<juce::AudioProcessorParameterWithID*> (&p))
            return withId->getParameterID();

        // Without an id of its own a parameter is known by its position, so verify can then notice
        // a changed value but not two parameters that swapped places.
        return juce::String (p.getParameterIndex());
    }

    std::vector<ParameterSnapshot> snapshotOf (juce::AudioPluginInstance& instance)
    {
        std::vector<ParameterSnapshot> snapshot;
        const auto& parameters = instance.getParameters();

        for (int i = 0; i < parameters.size(); ++i)
            snapshot.push_back ({ parameterIdOf (*parameters[i]), i, parameters[i]->getValue() });

        return snapshot;
    }

    // Compares the instance with a snapshot taken earlier and returns at the first mismatch.
    // Parameters added behind the recorded ones are not looked at, while a shorter list is an
    // error.
    juce::String verify (juce::AudioPluginInstance& instance, const std::vector<ParameterSnapshot>& snapshot)
    {
        const auto& parameters = instance.getParameters();

        for (const auto& entry : snapshot)
        {
            if (entry.index >= parameters.size())
                return "Parameter collection changed during state restore";

            auto* p = parameters[entry.index];
            const auto value = p->getValue();

            // The finite test is needed because a comparison with NaN is false and would let it
            // pass. The tolerance absorbs rounding: 0.5 read back as 0.500005 passes, 0.5001 does
            // not.
            if (parameterIdOf (*p) != entry.id || ! std::isfinite (value) || std::abs (value - entry.value) > 0.00001f)
                return "Parameter readback changed during state restore";
        }

        return {};
    }

    void setSuspended (juce::AudioPluginInstance& instance, bool suspended)
    {
        instance.suspendProcessing (suspended);
    }

    /** Captures the state, writes it back and checks every parameter reads back its value. */
    juce::String refreshAudioUnit (juce::AudioPluginInstance& instance)
    {
        // Must precede the capture and the restore, since verify needs the values from before
        // either call.
        const auto snapshot = snapshotOf (instance);
        juce::MemoryBlock state;
        juce::String caught;

        // An exception with an empty message is recorded as one space, so that it still counts as
        // caught; the test below trims it and substitutes the general text.
        try                                 { instance.getStateInformation (state); }
        catch (const std::exception& e)     { caught = e.what(); if (caught.isEmpty()) caught = " "; }
        catch (...)                         { caught = "Unknown exception while capturing Audio Unit state"; }

        if (caught.isNotEmpty() || state.isEmpty())
            return caught.trim().isNotEmpty() ? caught : juce::String ("Audio Unit returned no restorable state");

        // A processor that was already suspended stays so afterwards: it is neither suspended
        // again nor resumed here.
        const bool wasSuspended = instance.isSuspended();
        if (! wasSuspended)
            setSuspended (instance, true);

        // Running processing resumes whatever happens below.
        const juce::ScopeGuard resume { [&] { if (! wasSuspended) setSuspended (instance, false); } };

        try                                 { instance.setStateInformation (state.getData(), (int) state.getSize()); }
        catch (const std::exception& e)     { caught = e.what(); if (caught.isEmpty()) caught = " "; }
        catch (...)                         { caught = "Unknown exception while restoring Audio Unit state"; }

        if (caught.isNotEmpty())
            return caught.trim().isNotEmpty() ? caught : juce::String ("Audio Unit state restore failed");

        return verify (instance, snapshot);
    }
}

// Turns control characters and whitespace into single spaces and drops them at both ends: "
// Kick", tab, newline, "Drum " becomes "Kick Drum".
juce::String cleanNoteName (const juce::String& name)
{
    juce::String text;
    bool lastWasSpace = true;     // drops leading spaces

    for (auto c : name)
    {
        const bool space = c < 32 || c == 127 || juce::CharacterFunctions::isWhitespace (c);

        if (space && lastWasSpace)
            continue;

        text += space ? juce::juce_wchar (' ') : c;
        lastWasSpace = space;
    }

    // The cut comes before the trim, so a space left at the end by cutting at 64 characters goes
    // too.
    return text.substring (0, 64).trim();
}

juce::var InsertManager::getNoteNames (const juce::String& insertId) const
{
    auto* external = dynamic_cast<te::ExternalPlugin*> (findInsert (insertId));
    auto* instance = external != nullptr ? external->getAudioPluginInstance() : nullptr;
    if (instance == nullptr)
        return {};

    // The description kept with the insert and the one the running instance gives can differ. The
    // stored category wins unless it is blank, and either one may mark the plug-in as an
    // instrument.
    const auto stored = external->getPluginDescription();
    const auto loaded = instance->getPluginDescription();
    const auto category = stored.category.trim().isNotEmpty() ? stored.category : loaded.category;

    juce::Array<juce::var> notes;

    if (noteNameSource != nullptr)
    {
        for (int note = 0; note < 128; ++note)
        {
            // Notes without a name, or whose name is blank once cleaned, are left out, so the list
            // may be shorter than 128 and each entry carries its note number.
            if (const auto name = noteNameSource (*instance, note))
            {
                if (const auto cleaned = cleanNoteName (*name); cleaned.isNotEmpty())
                {
                    auto* entry = new juce::DynamicObject();
                    entry->setProperty ("note", note);
                    entry->setProperty ("name", cleaned);
                    notes.add (juce::var (entry));
                }
            }
        }
    }

    auto* answer = new juce::DynamicObject();
    answer->setProperty ("insertId", insertId);
    answer->setProperty ("category", safePluginText (category, 120));
    answer->setProperty ("isInstrument", stored.isInstrument || loaded.isInstrument);
    answer->setProperty ("notes", notes);
    return juce::var (answer);
}

juce::String InsertManager::getPluginDescriptionXml (const juce::String& insertId) const
{
    auto* external = dynamic_cast<te::ExternalPlugin*> (findInsert (insertId));
    if (external == nullptr || external->getAudioPluginInstance() == nullptr)
        return {};

    if (auto xml = external->getAudioPluginInstance()->getPluginDescription().createXml())
        return xml->toString();

    return {};
}

juce::var InsertManager::refreshExternalPluginProcessors (const juce::var& insertIds)
{
    juce::StringArray ids;

    // Anything but an array leaves the list empty and yields an empty result.
    if (auto* list = insertIds.getArray())
    {
        for (const auto& element : *list)
        {
            // The limit counts distinct ids, because a repeated one does not lengthen the list.
            if (ids.size() >= 32)
                break;

            const auto id = json::textOf (element).trim();
            if (id.isEmpty())
                continue;

            // Marked before the lookup, so an id counts as dirty even if its refresh fails below.
            markInsertStateDirty (id);
            ids.addIfNotAlreadyThere (id);
        }
    }

    juce::Array<juce::var> results;

    for (const auto& id : ids)
    {
        juce::String failure;
        auto* external = dynamic_cast<te::ExternalPlugin*> (findInsert (id));
        auto* instance = external != nullptr ? external->getAudioPluginInstance() : nullptr;

        // The missing insert is tested first, because the instance is null in that case as well
        // and would give the less exact message.
        if (external == nullptr)
            failure = "External insert not found";
        else if (instance == nullptr)
            failure = "Hosted processor is unavailable";
        else if (! isAudioUnitFormat (instance->getPluginDescription().pluginFormatName))
            failure = "Processor refresh is only required for Audio Units";
        else
            failure = refreshAudioUnit (*instance);

        auto* result = new juce::DynamicObject();
        // The lookup used the full id; the cut applies to the answer.
        result->setProperty ("insertId", id.substring (0, 160));
        result->setProperty ("success", failure.isEmpty());

        if (failure.isNotEmpty())
            result->setProperty ("error", safePluginText (failure, 160));

        results.add (juce::var (result));
    }

    return results;
}

} // namespace ostrevane::inserts
