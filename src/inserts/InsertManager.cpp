/*
 * Creates, changes, moves and removes the inserts in the tracks' plug-in lists, and turns each one
 * into the JSON record that callers get back. An insert's slot, app-level id and automation
 * enables are properties of the plug-in's own state tree, so they travel with its saved state. The
 * free functions work on one track or plug-in; the manager's methods find the insert by id, check
 * the request, make the change and answer with a fresh record, a void value or an error object.
 * Loading hosted plug-ins, looking up ids and handling editor windows go to collaborators. A saved
 * insert whose plug-in cannot be made is kept as an inactive placeholder that holds its
 * description.
 */
#include "inserts/InsertManager.h"
#include "base/ValueReading.h"
#include "inserts/EditorCrashList.h"
#include "inserts/HostedPluginLoader.h"
#include "inserts/HostedPluginState.h"
#include "inserts/InsertChains.h"
#include "inserts/InsertEditorWindows.h"
#include "inserts/PluginEditorWindow.h"
#include "inserts/PluginEditorChangeWatch.h"
#include "inserts/PluginIdentity.h"

#include "base/AtomicReplace.h"
#include "base/JsonReader.h"
#include "base/JsonWriter.h"

#include "processors/BuiltInProcessorTypes.h"
#include "processors/BuiltInProcessors.h"
#include "engine/EngineManager.h"
#include "engine/ProgramIdentifiers.h"
#include "services/Sha256.h"
#include "pluginscan/ScanStateFolder.h"
#include "inserts/Vst3NoteNames.h"

#include "te/AudioTrack.h"
#include "te/Edit.h"
#include "te/MasterTrack.h"
#include "te/hosting/ExternalPlugin.h"
#include "te/hosting/Lv2Ports.h"
#include "te/plugins/AuxReturnPlugin.h"
#include "te/plugins/PluginCache.h"
#include "te/plugins/PluginList.h"
#include "te/plugins/PluginManager.h"

#include <cmath>
#include <iostream>
#include <optional>

namespace ostrevane::inserts
{
using engine::EngineManager;

using processors::OstrevanePlugin;
using processors::UnavailableInsertPlugin;
using processors::getBuiltInProcessorTypeNames;

using pluginscan::PluginScanner;

namespace
{
    const juce::String masterTrackId ("999");

    // Answers -1 for a plug-in that has no stored slot yet; callers take a negative slot as "not
    // placed", so slot 0 stays distinct from a missing one.
    int storedSlotOf (const te::Plugin& plugin)
    {
        return plugin.state.hasProperty (ids::ovSlotIndex) ? static_cast<int> (plugin.state[ids::ovSlotIndex]) : -1;
    }

    // Written without an undo manager, as are the other property writes here, so a slot change
    // does not become an undo step of its own.
    void storeSlot (te::Plugin& plugin, int slot)
    {
        plugin.state.setProperty (ids::ovSlotIndex, slot, nullptr);
    }

    // A snapshot in chain order of the plug-ins that count as inserts. Positions in it are not
    // positions in the track's plug-in list, which also holds things like volume and aux sends.
    // The pointers are not owned and are good only while the plug-ins stay on the track.
    juce::Array<te::Plugin*> insertsOf (te::Track& track)
    {
        juce::Array<te::Plugin*> inserts;

        for (auto* plugin : track.getPluginList())
            if (isInsertPlugin (*plugin))
                inserts.add (plugin);

        return inserts;
    }

    juce::String slotRangeError()
    {
        return "Insert slot must be between 0 and " + juce::String (maxInsertSlot) + ".";
    }

    /** The placeholder's saved description, one line of JSON. */
    juce::String makeSavedInsertText (const juce::var& keep, const juce::var& externalStateRef)
    {
        // Copies only the listed identity keys, and only those present, so a field the saved
        // record lacked stays absent when the placeholder is read back. The parameters are the
        // exception: a missing or malformed value becomes an empty object. Each new object belongs
        // to the juce::var that wraps it.
        auto* identity = new juce::DynamicObject();

        for (auto* key : { "pluginType", "isExternal", "pluginId", "pluginName", "manufacturer", "format", "pluginPath", "pluginUniqueId" })
            if (keep.hasProperty (key))
                identity->setProperty (key, keep[key]);

        auto* saved = new juce::DynamicObject();
        saved->setProperty ("identity", juce::var (identity));
        saved->setProperty ("parameters", json::isObject (keep["parameters"]) ? keep["parameters"] : juce::var (new juce::DynamicObject()));

        if (json::isObject (externalStateRef))
            saved->setProperty ("externalStateRef", externalStateRef);

        if (keep.hasProperty ("automationEnabledParams"))
            saved->setProperty ("automationEnabledParams", keep["automationEnabledParams"]);

        return json::toString (juce::var (saved), json::Layout::singleLine);
    }

    // Makes the placeholder but does not put it on a track; keepUnavailableInsert does that and
    // stores slot and id. The saved description, reason and detail written here are what
    // setPlaceholderFields later reads for the record. Null when the plug-in cache makes nothing.
    te::Plugin::Ptr makeUnavailableInsertState (te::Edit& edit, const juce::var& keep, const juce::var& externalStateRef,
                                                const juce::String& reason, const juce::String& detail)
    {
        auto placeholder = edit.getPluginCache().createNewPlugin (UnavailableInsertPlugin::xmlTypeName, {});

        if (placeholder != nullptr)
        {
            placeholder->state.setProperty (ids::ovUnavailableSavedInsert, makeSavedInsertText (keep, externalStateRef), nullptr);
            placeholder->state.setProperty (ids::ovUnavailableReason, reason, nullptr);
            placeholder->state.setProperty (ids::ovUnavailableDetail, detail, nullptr);
        }

        return placeholder;
    }

    /** The program's processors a page may ask for by type string. */
    bool isCreatableBuiltInType (const juce::String& type)
    {
        // The placeholder type is ruled out even if the list of type names contains it: one made
        // by type string would carry no saved description.
        return type != UnavailableInsertPlugin::xmlTypeName && getBuiltInProcessorTypeNames().contains (type);
    }

    /** Keys of the program's own on a processor's state, which a free parameter write
        must never replace: they say which processor a saved edit recreates, which
        insert it is, where it sits and what feeds its key. */
    bool isProtectedStateKey (const juce::String& key)
    {
        // The prefix tests are case-sensitive and broad: whatever begins with "ov" counts, an
        // ordinary word such as "overdrive" included. setParameter lets a key through all the same
        // when the processor declares it as one of its state strings.
        return key == "type" || key == "id" || key == "enabled" || key == "sidechainSourceID"
                || key.startsWith ("ov") || key.startsWith ("ostrevane");
    }

    // Booleans become exactly 1 or 0. Other values use juce::var's own conversion, so the text
    // "0.5" gives 0.5, while text that does not begin with a number gives 0.
    juce::var numberOf (const juce::var& value)
    {
        if (value.isBool())
            return static_cast<bool> (value) ? 1.0 : 0.0;

        return static_cast<double> (value);
    }

    /** A display text turned into a hosted parameter's normalised value by the plug-in
        itself. Audio Units are never asked (their text conversion runs in a helper), and
        a value the plug-in cannot make finite is no value. */
    std::optional<float> hostedValueForText (te::ExternalPlugin& plugin, const juce::String& parameterId, const juce::String& text)
    {
        // An exception thrown while the hosted plug-in is being asked counts as "no value", so the
        // parameter keeps what it had instead of the error reaching the caller.
        try
        {
            auto* instance = plugin.getAudioPluginInstance();
            if (instance == nullptr)
                return std::nullopt;

            const auto format = instance->getPluginDescription().pluginFormatName;
            if (format.contains ("AudioUnit") || format.contains ("Audio Unit"))
                return std::nullopt;

            const auto& parameters = instance->getParameters();

            for (int index = 0; index < parameters.size(); ++index)
            {
                auto* p = parameters[index];
                auto* withId = dynamic_cast<juce::AudioProcessorParameterWithID*> (p);
                // A parameter without an id of its own goes by its index as text, so the fourth
                // one is "3". The cast also gives null for a null entry, which then takes the
                // index form and is caught by the null test after the match.
                const auto id = withId != nullptr ? withId->paramID : juce::String (index);

                if (id != parameterId)
                    continue;

                if (p == nullptr)
                    return std::nullopt;

                // An LV2 plug-in's named values: the label as the plug-in writes it (UTF-8),
                // exactly, or one of the values as a number; any other text names none.
                const auto description = instance->getPluginDescription();

                // The symbol is what follows the four characters of "sym:", so "sym:mode" looks up
                // "mode". A parameter for which no choices are found goes on to the general text
                // conversion below.
                if (description.pluginFormatName == "LV2" && id.startsWith ("sym:"))
                    if (const auto choices = te::Lv2Choices::find (description.fileOrIdentifier, id.substring (4)))
                        return choices->normalisedValueFor (text.trim());

                // The plug-in's answer may be infinite or not a number; such a value would get
                // through to the parameter, so it is turned away here.
                const auto v = p->getValueForText (text.trim());
                if (! std::isfinite (v))
                    return std::nullopt;

                return v;
            }
        }
        catch (...)
        {
        }

        // Reached when no parameter has the id, or after an exception.
        return std::nullopt;
    }

    // The fallback words fit the middle of the messages validateKeyInput builds, for a plug-in
    // that has no owner track.
    juce::String trackName (te::Track* track)
    {
        return track != nullptr ? track->getName() : juce::String ("its track");
    }
}

//==============================================================================
bool isInsertPlugin (const te::Plugin& plugin)
{
    // This is an exclusion list: a type not named here counts as an insert. A new helper plug-in
    // that lives in a track's list must be added, or it takes up a place against the insert limit,
    // gets a slot and shows up in the records.
    static const juce::StringArray notInserts { "volume", "level", "auxsend", "auxreturn", "freezePoint", "insert",
                                                "rack", "vca", "ReWire", "text", "channelpan", "ovLoudnessTap" };
    return ! notInserts.contains (const_cast<te::Plugin&> (plugin).getPluginType());
}

// Reading an id can write one: the first call for a plug-in without a stored id fixes its current
// item id as the app-level id. That write is a change to the Edit's state, so listeners hear of it
// even though the argument is const.
juce::String getInsertId (const te::Plugin& plugin)
{
    const auto stored = json::textOf (plugin.state[ids::ovAppInsertId]);
    if (stored.isNotEmpty())
        return stored;

    // From now on the id stays, whatever becomes of the item id.
    const auto id = plugin.itemID.toString();
    // A juce::ValueTree is a handle to shared data, so setting the property on this copy changes
    // the plug-in's own state.
    auto state = plugin.state;
    state.setProperty (ids::ovAppInsertId, id, nullptr);
    return id;
}

// Audio tracks come first and the master last, the same visiting order that decides which insert
// wins when an id occurs twice. The master is left out when the Edit has none.
juce::Array<te::Track*> getInsertTracks (const te::Edit& edit)
{
    juce::Array<te::Track*> tracks;

    for (auto* track : te::getAudioTracks (edit))
        tracks.add (track);

    if (auto* master = edit.getMasterTrack())
        tracks.add (master);

    return tracks;
}

int countTrackInserts (te::Track& track)
{
    return insertsOf (track).size();
}

// Gives every insert on the track a distinct slot without changing the chain order. Slots are
// settled front to back, and an insert keeps its own unless it has none or one in front has taken
// it. Stored slots 2, none, 2, 0 become 2, 0, 1, 3: the second takes the lowest free slot 0, the
// third finds 2 taken and gets 1, and the last finds 0 taken and gets 3.
void normaliseInsertSlots (te::Track& track)
{
    std::set<int> used;
    int cursor = 0;

    // Slots are only ever added to the set, so the cursor never has to go back: each slot below it
    // is in use.
    auto moveCursorOn = [&] { while (used.count (cursor) > 0) ++cursor; };

    for (auto* plugin : insertsOf (track))
    {
        auto slot = storedSlotOf (*plugin);

        if (slot < 0 || used.count (slot) > 0)
        {
            moveCursorOn();
            slot = cursor;

            if (storedSlotOf (*plugin) != slot)
                storeSlot (*plugin, slot);
        }

        used.insert (slot);
        moveCursorOn();
    }
}

// Turns a slot into an index in the whole plug-in list: just behind the last insert with a lower
// slot, or else at the first insert. For the list aux return, A in slot 0, B in slot 2, volume,
// slot 1 gives index 2, between A and B. A negative slot means behind the last insert that has
// one, and an empty chain gives 0 or the place behind the aux returns.
int insertIndexForSlot (te::Track& track, int slotIndex, const te::Plugin* exclude)
{
    auto& list = track.getPluginList();
    int first = -1, after = -1, afterReturns = 0;

    for (int i = 0; i < list.size(); ++i)
    {
        auto* plugin = list[i];

        // Recorded before the insert test, because an aux return is not an insert and would be
        // skipped. The final result is never in front of the last return, so an insert processes
        // the returned audio too.
        if (dynamic_cast<te::AuxReturnPlugin*> (plugin) != nullptr)
            afterReturns = i + 1;

        if (plugin == exclude || ! isInsertPlugin (*plugin))
            continue;

        if (first < 0)
            first = i;

        // The comparison is strict, so an insert that already has the wanted slot ends up behind
        // the new one. Inserts without a slot have no say here, though they still count for the
        // first insert's position.
        const auto slot = storedSlotOf (*plugin);
        if (slot >= 0 && (slotIndex < 0 || slot < slotIndex))
            after = i + 1;
    }

    const auto position = after >= 0 ? after : juce::jmax (first, 0);
    return juce::jmax (position, afterReturns);
}

// Moves an insert within its track and closes the gap it leaves. With A, B, C, D in slots 0 to 3,
// moving A to 2 puts B in 0 and C in 1 while D stays; moving D to 1 instead puts B in 2 and C in
// 3. The insert needs a valid stored slot beforehand, so one that has never been given a slot is
// refused.
bool moveInsertToSlot (te::Track& track, te::Plugin& plugin, int slotIndex)
{
    const auto current = storedSlotOf (plugin);

    if (! juce::isPositiveAndNotGreaterThan (slotIndex, maxInsertSlot) || ! juce::isPositiveAndNotGreaterThan (current, maxInsertSlot)
         || plugin.getOwnerTrack() != &track || ! isInsertPlugin (plugin))
        return false;

    if (slotIndex == current)
        return true;

    auto& list = track.getPluginList();
    // Checked before any slot is shifted, so a refusal leaves the track's slots as they were.
    if (! list.contains (&plugin))
        return false;

    for (auto* other : insertsOf (track))
    {
        if (other == &plugin)
            continue;

        const auto slot = storedSlotOf (*other);

        if (slot < 0)
            continue;

        // Only the inserts between the old and the new slot move, each by one towards the slot
        // being vacated. Those outside that span keep their slots, gaps included.
        if (slotIndex > current && slot > current && slot <= slotIndex)
            storeSlot (*other, slot - 1);
        else if (slotIndex < current && slot >= slotIndex && slot < current)
            storeSlot (*other, slot + 1);
    }

    storeSlot (plugin, slotIndex);
    // The position is worked out after the shift because it depends on the others' new slots. When
    // A moves from 0 to 2, C must already be in slot 1 to count as in front of A; with its old
    // slot 2 it would end up behind. The insert itself is left out of the reckoning, though its
    // present place still counts in the index.
    list.insertPlugin (&plugin, insertIndexForSlot (track, slotIndex, &plugin));
    return true;
}

//==============================================================================
juce::var makeCreationError (const juce::String& message, const juce::String& kind)
{
    // Stands in for an insert record when creation fails; callers tell the two apart by the
    // "creationError" field. In this code the kind is "missing" when no such plug-in is to be had,
    // and "internal" for everything else.
    auto* error = new juce::DynamicObject();
    error->setProperty ("creationError", message);
    error->setProperty ("failureKind", kind);
    return juce::var (error);
}

// The track id goes in as a number, so "12" becomes 12. applyKeyInput and setKeyInput turn it back
// into text before looking the track up.
juce::var makeKeyInputRecord (const juce::String& appTrackId)
{
    auto* record = new juce::DynamicObject();
    record->setProperty ("kind", "track");
    record->setProperty ("trackId", appTrackId.getLargeIntValue());
    return juce::var (record);
}

// The word for what was to be changed goes straight into the sentence, so it has to be a plural
// noun phrase such as "parameters". The error is nested one level down, unlike the flat object of
// makeCreationError.
juce::var makeUnavailableInsertError (const UnavailableInsertPlugin& placeholder, const juce::String& what)
{
    auto* error = new juce::DynamicObject();
    error->setProperty ("code", "VALIDATION");
    error->setProperty ("message", placeholder.getName() + " is not available, so its " + what + " cannot be changed.");

    auto* result = new juce::DynamicObject();
    result->setProperty ("error", juce::var (error));
    return juce::var (result);
}

juce::String getPluginDisplayName (te::Plugin& plugin)
{
    if (auto* external = dynamic_cast<te::ExternalPlugin*> (&plugin))
        if (const auto name = external->getPluginDescription().name; name.isNotEmpty())
            return name;

    return plugin.getName();
}

// A hosted plug-in answers no until its instance exists, so the result can change from false to
// true once loading ends. Code that restores a key on a newly made plug-in has to wait for that,
// as transferInsert does.
bool pluginSupportsKeyInput (te::Plugin& plugin)
{
    auto* track = plugin.getOwnerTrack();
    if (track == nullptr || track->isMasterTrack())
        return false;

    bool kind = false;

    if (auto* processor = dynamic_cast<OstrevanePlugin*> (&plugin))
        kind = processor->hasExternalKey();
    else if (auto* external = dynamic_cast<te::ExternalPlugin*> (&plugin))
        kind = external->getAudioPluginInstance() != nullptr;

    return kind && plugin.canSidechain();
}

// The checks run from the plug-in to the source, and the first that fails supplies the message; a
// default result means the key is allowed. Nothing is changed here. applyKeySource does no checks
// of its own, so callers run this first.
KeyInputCheck validateKeyInput (EngineManager& engine, te::Plugin& plugin, const juce::String& sourceTrackId)
{
    const auto name = getPluginDisplayName (plugin);
    auto* track = plugin.getOwnerTrack();

    if (track != nullptr && track->isMasterTrack())
        return { true, name + " on Master can't take a key input: Master plug-ins cannot take a key input." };

    if (! pluginSupportsKeyInput (plugin))
        return { true, name + " on " + trackName (track) + " has no side-chain input, so it can't take a key input." };

    // An empty source means "remove the key". It passes only after the support test, so even
    // clearing is refused on a plug-in that takes no key input.
    if (sourceTrackId.isEmpty())
        return {};

    auto* source = engine.findTrackById (sourceTrackId);
    auto* audioTrack = dynamic_cast<te::AudioTrack*> (track);

    if (source == nullptr || audioTrack == nullptr)
        return { true, name + " on " + trackName (track) + " can't take its key from that track: it isn't in the session. Choose another key source." };

    const auto t = track->getName();
    const auto s = source->getName();

    if (source == audioTrack)
        return { true, name + " on " + t + " can't take its key from " + t + " itself: the audio would feed back on itself. Choose another key source." };

    if (engine.isBusTrack (sourceTrackId))
        return { true, name + " on " + t + " can't take its key from " + s + ": only audio, instrument and aux tracks can be key sources." };

    // If the insert's track already feeds the source, a key from that source closes a loop. When a
    // vocal track sends to a reverb aux, for example, that aux cannot key a compressor on the
    // vocal track.
    if (engine.routeReaches (*audioTrack, *source, true))
        return { true, name + " on " + t + " can't take its key from " + s + ": " + t + " already feeds " + s
                         + ", so the audio would feed back on itself. Choose another key source." };

    return {};
}

namespace
{
    void applyKeySource (EngineManager& engine, te::Plugin& plugin, const juce::String& sourceTrackId)
    {
        // Removing the property, rather than storing an empty id, leaves the state as it is for an
        // insert that never had a key.
        if (sourceTrackId.isEmpty())
        {
            plugin.state.removeProperty ("sidechainSourceID", nullptr);
            return;
        }

        // A wire from source channel 2 or higher already brings in more than the first two
        // channels, so the plug-in has a side-chain routing and it is kept. The routing is guessed
        // only where there is none, so that choosing another source does not overwrite existing
        // wires.
        bool wired = false;
        for (int i = 0; i < plugin.getNumWires(); ++i)
            wired = wired || plugin.getWire (i).sourceChannelIndex > 1;

        if (! wired)
            plugin.guessSidechainRouting();

        if (auto* source = engine.findTrackById (sourceTrackId))
            plugin.setSidechainSourceID (source->itemID);
    }

    // The support flag is written in every case, the key itself only when its source can still be
    // found and has an app-level id. For a hosted plug-in that is still loading, the record
    // therefore says "not supported" and leaves out a key the state may hold.
    void addKeyInputFields (EngineManager& engine, te::Plugin& plugin, juce::DynamicObject& record)
    {
        const bool supported = pluginSupportsKeyInput (plugin);
        record.setProperty ("supportsKeyInput", supported);

        if (! supported || ! plugin.getSidechainSourceID().isValid())
            return;

        if (auto* source = dynamic_cast<te::AudioTrack*> (te::findTrackForID (plugin.edit, plugin.getSidechainSourceID())))
            if (const auto id = engine.getAppTrackId (*source); id.isNotEmpty())
                record.setProperty ("keyInput", makeKeyInputRecord (id));
    }

    // Three sources go into one flat object, and a later one replaces an earlier value under the
    // same key: automatable parameters, then the processor's declared strings, then keys the page
    // has added through setParameter. The last group is listed only where the state really has the
    // property.
    juce::var builtInParameters (te::Plugin& plugin)
    {
        auto* parameters = new juce::DynamicObject();

        for (auto* parameter : plugin.getAutomatableParameters())
            parameters->setProperty (parameter->paramID, (double) parameter->getCurrentValue());

        if (auto* processor = dynamic_cast<OstrevanePlugin*> (&plugin))
        {
            for (const auto& key : processor->getStateStringKeys())
                parameters->setProperty (key, processor->getStateString (key));

            for (const auto& key : processor->getHostStringKeys())
                if (plugin.state.hasProperty (key))
                    parameters->setProperty (key, plugin.state[key]);
        }

        return juce::var (parameters);
    }

    // Fills the record from the saved description, so the page sees the insert it had, with its
    // original type and parameters, plus an "unavailable" object that tells why it is inactive. A
    // description without "isExternal" counts as a hosted plug-in.
    void setPlaceholderFields (UnavailableInsertPlugin& placeholder, juce::DynamicObject& record)
    {
        const auto saved = placeholder.getSavedInsert();
        const auto identity = saved["identity"];

        record.setProperty ("pluginType", json::textOf (identity["pluginType"]));
        record.setProperty ("isExternal", identity.hasProperty ("isExternal") ? json::boolOf (identity["isExternal"]) : true);

        for (auto* key : { "pluginId", "pluginName", "manufacturer", "format", "pluginPath", "pluginUniqueId" })
            if (identity.hasProperty (key))
                record.setProperty (key, identity[key]);

        record.setProperty ("parameters", json::isObject (saved["parameters"]) ? saved["parameters"] : juce::var (new juce::DynamicObject()));

        if (json::isObject (saved["externalStateRef"]))
            record.setProperty ("externalStateRef", saved["externalStateRef"]);

        if (saved["automationEnabledParams"].isArray())
            record.setProperty ("automationEnabledParams", saved["automationEnabledParams"]);

        auto* unavailable = new juce::DynamicObject();
        unavailable->setProperty ("reason", json::textOf (placeholder.state[ids::ovUnavailableReason]));

        if (const auto detail = json::textOf (placeholder.state[ids::ovUnavailableDetail]); detail.isNotEmpty())
            unavailable->setProperty ("detail", detail);

        record.setProperty ("unavailable", juce::var (unavailable));
    }
}

namespace
{
    /** The record's keys, made once: building an identifier from text looks it up in
        JUCE's string pool under a lock, and a record list is built on every save. */
    struct RecordKeys
    {
        const juce::Identifier id { "id" };
        const juce::Identifier trackId { "trackId" };
        const juce::Identifier pluginType { "pluginType" };
        const juce::Identifier bypassed { "bypassed" };
        const juce::Identifier slotIndex { "slotIndex" };
        const juce::Identifier isExternal { "isExternal" };
        const juce::Identifier pluginName { "pluginName" };
        const juce::Identifier manufacturer { "manufacturer" };
        const juce::Identifier format { "format" };
        const juce::Identifier pluginId { "pluginId" };
        const juce::Identifier pluginPath { "pluginPath" };
        const juce::Identifier pluginUniqueId { "pluginUniqueId" };
        const juce::Identifier parameters { "parameters" };
        const juce::Identifier automationEnabledParams { "automationEnabledParams" };
    };
}

juce::var insertToJson (EngineManager& engine, te::Plugin& plugin, te::Track& track)
{
    // Static, so the identifiers are made on the first call and shared by all later records.
    static const RecordKeys recordKeys;
    auto* record = new juce::DynamicObject();
    auto* external = dynamic_cast<te::ExternalPlugin*> (&plugin);
    const auto description = external != nullptr ? external->getPluginDescription() : juce::PluginDescription();

    record->setProperty (recordKeys.id, getInsertId (plugin));
    record->setProperty (recordKeys.trackId, engine.getRoutingTrackId (track).getLargeIntValue());
    // For a hosted plug-in this is the same text as its "pluginId" below, the form createInsert
    // hands to resolvePluginDescription.
    record->setProperty (recordKeys.pluginType, external != nullptr ? description.createIdentifierString() : plugin.getPluginType());
    record->setProperty (recordKeys.bypassed, ! plugin.isEnabled());

    // Without a stored slot the position among the track's inserts is reported, and 0 if the
    // plug-in is not on that track. Nothing is stored here; normaliseInsertSlots is what makes
    // slots lasting and distinct.
    auto slot = storedSlotOf (plugin);
    if (slot < 0)
        slot = juce::jmax (0, insertsOf (track).indexOf (&plugin));
    record->setProperty (recordKeys.slotIndex, slot);

    // A placeholder's own type and name would mean nothing to the page. The saved type replaces
    // the one written above, and the early return keeps the fields below from describing the
    // placeholder itself.
    if (auto* placeholder = dynamic_cast<UnavailableInsertPlugin*> (&plugin))
    {
        setPlaceholderFields (*placeholder, *record);
        return juce::var (record);
    }

    record->setProperty (recordKeys.isExternal, external != nullptr);
    record->setProperty (recordKeys.pluginName, external != nullptr ? description.name : plugin.getName());

    if (external != nullptr)
    {
        record->setProperty (recordKeys.manufacturer, description.manufacturerName);
        record->setProperty (recordKeys.format, description.pluginFormatName);
        record->setProperty (recordKeys.pluginId, description.createIdentifierString());
        record->setProperty (recordKeys.pluginPath, description.fileOrIdentifier);
        record->setProperty (recordKeys.pluginUniqueId, pluginUniqueIdText (description));

        // A hosted plug-in may have thousands of parameters: the page gets the first 128.
        auto* parameters = new juce::DynamicObject();
        const auto all = plugin.getAutomatableParameters();
        for (int i = 0; i < juce::jmin (128, all.size()); ++i)
            parameters->setProperty (all[i]->paramID, (double) all[i]->getCurrentValue());
        record->setProperty (recordKeys.parameters, juce::var (parameters));
    }
    else
    {
        record->setProperty (recordKeys.parameters, builtInParameters (plugin));
    }

    addKeyInputFields (engine, plugin, *record);

    // The ids are kept in the state as JSON text, written by setAutomationEnabledParams. Text that
    // does not parse to an array is left out of the record instead of being passed on.
    if (plugin.state.hasProperty (ids::ovAutomationEnabledParams))
        if (const auto enabled = json::parse (json::textOf (plugin.state[ids::ovAutomationEnabledParams])).value; enabled.isArray())
            record->setProperty (recordKeys.automationEnabledParams, enabled);

    return juce::var (record);
}

void applyKeyInput (EngineManager& engine, te::Plugin& plugin, const juce::var& keyInput)
{
    // The old key goes first, so when the new one is void, malformed or refused the insert ends up
    // with no key and no error is reported. That suits a copied state, which still names the
    // source it had before. setKeyInput differs: it reports the refusal and keeps the former key.
    plugin.state.removeProperty ("sidechainSourceID", nullptr);

    if (! json::isObject (keyInput) || json::textOf (keyInput["kind"]) != "track")
        return;

    const auto sourceTrackId = json::textOf (keyInput["trackId"]);
    if (sourceTrackId.isEmpty())
        return;

    if (! validateKeyInput (engine, plugin, sourceTrackId).refused)
        applyKeySource (engine, plugin, sourceTrackId);
}

//==============================================================================
InsertManager::InsertManager (EngineManager& e)
    : engine (e),
      insertChains (std::make_unique<InsertChains> (e)),
      hostedState (std::make_unique<HostedPluginState>()),
      pluginLoader (std::make_unique<HostedPluginLoader> (*this, e)),
      editors (std::make_unique<InsertEditorWindows> (*this, e))
{
    noteNameSource = vst3NoteName;
}

InsertManager::~InsertManager()
{
    // Done in the body, while the collaborators still exist; members are destroyed only after it
    // has run.
    closeAllEditorWindows();
}

//==============================================================================
// What only hands on to a collaborator.
te::Plugin* InsertManager::findInsert (const juce::String& insertId) const            { return insertChains->findInsert (insertId); }
void InsertManager::markInsertStateDirty (const juce::String& insertId)                { hostedState->markDirty (insertId); }
void InsertManager::setPluginScanner (PluginScanner* s) noexcept                      { pluginLoader->scanner = s; }
bool InsertManager::hasNewerInstalledVersion (const juce::PluginDescription& d) const  { return pluginLoader->hasNewerInstalledVersion (d); }
void InsertManager::whenInsertLoaded (const juce::String& id, std::function<void (bool)> fn) { pluginLoader->whenInsertLoaded (id, std::move (fn)); }

std::optional<juce::PluginDescription> InsertManager::resolvePluginDescription (const juce::String& pluginId, const juce::var& hints) const
{
    return pluginLoader->resolvePluginDescription (pluginId, hints);
}

EditorCrashList& InsertManager::getEditorCrashList() noexcept                          { return editors->getEditorCrashList(); }
PluginEditorChangeWatch& InsertManager::getChangeWatch() noexcept                      { return editors->getChangeWatch(); }
bool InsertManager::deferWhileExternalEditorCall (std::function<void()> fn)            { return editors->deferWhileExternalEditorCall (std::move (fn)); }
void InsertManager::endExternalEditorCall()                                            { editors->endExternalEditorCall(); }
bool InsertManager::isInExternalEditorCall() const noexcept                            { return editors->isInExternalEditorCall(); }
void InsertManager::setEditorWindowHost (EditorWindowHost host)                        { editors->setEditorWindowHost (std::move (host)); }
bool InsertManager::openInsertEditor (const juce::String& insertId)                    { return editors->openInsertEditor (insertId); }
void InsertManager::closeEditorWindow (const juce::String& insertId)                   { editors->closeEditorWindow (insertId); }
void InsertManager::closeEditorWindowIfCurrent (const juce::String& id, PluginEditorWindow* w) { editors->closeEditorWindowIfCurrent (id, w); }
void InsertManager::closeAllEditorWindows()                                            { editors->closeAllEditorWindows(); }
void InsertManager::closeEditorsForTrack (const juce::String& trackId)                 { editors->closeEditorsForTrack (trackId); }
void InsertManager::setInAppOverlays (std::vector<platform::InAppOverlay> overlays)              { editors->setInAppOverlays (std::move (overlays)); }
bool InsertManager::checkPluginEditorChanges (double nowMs)                            { return editors->checkPluginEditorChanges (nowMs); }
void InsertManager::runHostChange (const std::function<void()>& change)                { editors->runHostChange (change); }
std::vector<juce::String> InsertManager::getEditorWindowIds() const                    { return editors->getEditorWindowIds(); }

InsertManager::PluginEditorWindow* InsertManager::findEditorWindow (const juce::String& insertId) const
{
    return editors->findEditorWindow (insertId);
}

PluginEditorChangeWatchReading InsertManager::readPluginState (const juce::String& insertId) const
{
    return editors->readPluginState (insertId);
}

bool InsertManager::handlePluginWindowCommand (const juce::String& sender, const juce::String& method, const juce::var& params)
{
    return editors->handlePluginWindowCommand (sender, method, params);
}

//==============================================================================
juce::var InsertManager::createInsert (const juce::String& trackId, const juce::String& pluginType, int slotIndex,
                                       const juce::String& insertId, const juce::var& externalStateRef,
                                       const juce::var& resolveHints, const hydration::PreparedExternalPluginState* prepared,
                                       const juce::var& keepWhenUnavailable)
{
    // A placeholder is made only through keepUnavailableInsert, which gives it a saved
    // description, so a request that names its type is turned down at once.
    if (pluginType == UnavailableInsertPlugin::xmlTypeName)
        return makeCreationError ("\"" + pluginType + "\" is not a plug-in.", "missing");

    // True only for the saved record of a hosted plug-in. A saved built-in also brings a record,
    // but it is handled further down, after the attempt to make the processor.
    const bool keep = json::isObject (keepWhenUnavailable) && json::boolOf (keepWhenUnavailable["isExternal"]);

    auto* track = insertChains->findTrack (trackId);
    if (track == nullptr)
        return makeCreationError ("Ostrevane couldn't find the track to add this insert to (track " + trackId + ").", "internal");

    const auto inserts = insertsOf (*track);

    if (inserts.size() >= maxInsertsPerTrack)
        return makeCreationError ("Track '" + track->getName() + "' already has the maximum of " + juce::String (maxInsertsPerTrack) + " inserts.", "internal");

    // The id must be unique on the track, since a lookup by id gives only the first match. The
    // stored property is read directly because getInsertId would write an id into each insert that
    // has none.
    if (insertId.isNotEmpty())
        for (auto* plugin : inserts)
            if (plugin->state.hasProperty (ids::ovAppInsertId) && json::textOf (plugin->state[ids::ovAppInsertId]) == insertId)
                return makeCreationError ("An insert with this ID already exists on the track.", "internal");

    auto slot = slotIndex;

    // Without a requested slot the insert goes behind the highest one in use: slots 0, 1 and 4
    // give 5, and an empty track gives 0.
    if (slot < 0)
    {
        int highest = -1;
        std::set<int> used;

        for (auto* plugin : inserts)
        {
            highest = juce::jmax (highest, storedSlotOf (*plugin));
            used.insert (storedSlotOf (*plugin));
        }

        slot = highest + 1;

        // When the last slot is already in use, the lowest gap is taken instead. If there is none
        // the slot stays -1 and the range check below refuses it. Inserts without a slot add -1 to
        // the set, which does no harm as the candidates start at 0.
        if (slot > maxInsertSlot)
        {
            slot = -1;
            for (int candidate = 0; candidate <= maxInsertSlot && slot < 0; ++candidate)
                if (used.count (candidate) == 0)
                    slot = candidate;
        }
    }

    // Only the range is checked. A requested slot that another insert has is accepted here, and
    // the next normaliseInsertSlots gives the one further back in the chain another slot.
    if (! juce::isPositiveAndNotGreaterThan (slot, maxInsertSlot))
        return makeCreationError (slotRangeError(), "internal");

    // The type is tried as a hosted plug-in first, and whatever the loader makes of it is the
    // answer. Only a type that resolves to no description goes on to the placeholder and built-in
    // cases below.
    if (const auto description = resolvePluginDescription (pluginType, resolveHints))
        return pluginLoader->createInsert (*track, *description, pluginType, slot, insertId, externalStateRef, prepared,
                                           keepWhenUnavailable, keep);

    // The saved hosted plug-in cannot be found. A placeholder keeps its identity, parameters and
    // state reference in the session instead of dropping the insert.
    if (keep)
    {
        const auto [reason, detail] = pluginLoader->reasonForMissingPlugin (pluginType, resolveHints, keepWhenUnavailable);
        return keepUnavailableInsert (*track, slot, insertId, keepWhenUnavailable, externalStateRef, reason, detail);
    }

    // Stays null both for a type the page may not ask for and for one the cache fails to make, so
    // the test below covers both.
    te::Plugin::Ptr plugin;
    if (isCreatableBuiltInType (pluginType))
        plugin = track->edit.getPluginCache().createNewPlugin (pluginType, {});

    if (plugin == nullptr)
    {
        // A hosted record has already returned above, so one that has "isExternal" at this point
        // describes a built-in processor that cannot be made here. It is kept as a placeholder
        // too; a request without such a record gets an error.
        if (json::isObject (keepWhenUnavailable) && keepWhenUnavailable.hasProperty ("isExternal"))
            return keepUnavailableInsert (*track, slot, insertId, keepWhenUnavailable, externalStateRef, "unsupported_by_this_version", {});

        return makeCreationError ("\"" + pluginType + "\" isn't installed, or wasn't found by the last plug-in scan.", "missing");
    }

    auto* placed = insertChains->placeInsert (*track, plugin, slot, insertId);
    if (placed == nullptr)
        return makeCreationError ("Track '" + track->getName() + "' already has the maximum of " + juce::String (maxInsertsPerTrack) + " inserts.", "internal");

    return insertToJson (engine, *placed, *track);
}

juce::var InsertManager::keepUnavailableInsert (te::Track& track, int slotIndex, const juce::String& insertId, const juce::var& keep,
                                                const juce::var& externalStateRef, const juce::String& reason, const juce::String& detail)
{
    auto* edit = engine.getEdit();
    if (edit == nullptr)
        return makeCreationError ("No session is open.", "internal");

    // Making the placeholder and inserting it can each fail with null, and one test below answers
    // for both. No slot or id is stored until the plug-in is in the chain.
    auto placeholder = makeUnavailableInsertState (*edit, keep, externalStateRef, reason, detail);
    auto placed = placeholder != nullptr ? track.getPluginList().insertPlugin (placeholder, insertIndexForSlot (track, slotIndex, nullptr))
                                         : te::Plugin::Ptr();
    if (placed == nullptr)
        return makeCreationError ("Ostrevane couldn't keep this insert in its slot.", "internal");

    storeSlot (*placed, slotIndex);
    // An empty id falls back to the item id, as in getInsertId, but is stored at once so that the
    // record and later lookups agree on it.
    const auto id = insertId.isNotEmpty() ? insertId : placed->itemID.toString();
    placed->state.setProperty (ids::ovAppInsertId, id, nullptr);

    std::cout << "[InsertManager] Kept unavailable plug-in " << placed->getName() << " inactive (" << reason
              << (detail.isNotEmpty() ? ": " + detail : juce::String()) << ") appId=" << id << " slot=" << slotIndex << std::endl;

    return insertToJson (engine, *placed, track);
}

std::vector<InsertManager::UnavailableInsertInfo> InsertManager::listUnavailableInserts() const
{
    // Goes through all plug-ins of every insert track and picks the placeholders by their class.
    // Although the method is const, getInsertId may store an id on a placeholder that has none.
    // Without an open Edit the list is empty.
    std::vector<UnavailableInsertInfo> list;

    if (auto* edit = engine.getEdit())
        for (auto* track : getInsertTracks (*edit))
            for (auto* plugin : track->getPluginList())
                if (auto* placeholder = dynamic_cast<UnavailableInsertPlugin*> (plugin))
                {
                    const auto identity = placeholder->getSavedInsert()["identity"];
                    list.push_back ({ getInsertId (*placeholder), json::textOf (placeholder->state[ids::ovUnavailableReason]),
                                      json::textOf (identity["pluginType"]), json::textOf (identity["pluginPath"]),
                                      json::textOf (identity["pluginUniqueId"]) });
                }

    return list;
}

//==============================================================================
juce::var InsertManager::getAllInserts()
{
    juce::Array<juce::var> records;

    if (auto* edit = engine.getEdit())
    {
        for (auto* track : getInsertTracks (*edit))
        {
            // Slots are put in order before any record of the track is built, so that no two
            // records share a slot. Asking for the list can therefore change the Edit's state.
            normaliseInsertSlots (*track);

            for (auto* plugin : insertsOf (*track))
                records.add (insertToJson (engine, *plugin, *track));
        }
    }

    return records;
}

juce::var InsertManager::getInsertById (const juce::String& insertId)
{
    auto* plugin = findInsert (insertId);
    return plugin != nullptr ? insertChains->recordOf (*plugin) : juce::var();
}

bool InsertManager::deleteInsert (const juce::String& insertId)
{
    auto* plugin = findInsert (insertId);
    if (plugin == nullptr)
        return false;

    // The window and the automation lanes are dealt with while the insert can still be found by
    // its id. Removal from the track comes last, and the pointer must not be used after it.
    closeEditorWindow (insertId);
    engine.dropInsertAutomationLanes (insertId);
    plugin->setEnabled (false);
    plugin->deleteFromParent();
    return true;
}

juce::var InsertManager::setParameter (const juce::String& insertId, const juce::String& parameterId, const juce::var& value)
{
    // Marked before the lookup and before any check, so the hosted state counts as changed even
    // when the value is refused below.
    markInsertStateDirty (insertId);

    auto* plugin = findInsert (insertId);
    if (plugin == nullptr)
        return {};

    if (auto* placeholder = dynamic_cast<UnavailableInsertPlugin*> (plugin))
        return makeUnavailableInsertError (*placeholder, "parameters");

    // A key that names an automatable parameter is set as a number through the parameter itself.
    // Any other key becomes a free property of the state, for non-hosted processors only. A void
    // result means that nothing was set.
    if (auto parameter = plugin->getAutomatableParameterByID (parameterId))
    {
        auto* external = dynamic_cast<te::ExternalPlugin*> (plugin);
        float v = 0.0f;

        // Only a hosted plug-in is asked to read its own display text, such as "-6 dB". Text sent
        // to a built-in parameter goes through numberOf and has to be a plain number.
        if (external != nullptr && value.isString())
        {
            const auto converted = hostedValueForText (*external, parameterId, value.toString());
            if (! converted.has_value())
                return {};

            v = *converted;
        }
        else
        {
            v = static_cast<float> (static_cast<double> (numberOf (value)));
        }

        const auto& range = parameter->getValueRange();
        // Keeps the value within the parameter's range: for 0 to 1, 1.4 becomes 1 and -0.2 becomes
        // 0. Snapping comes afterwards, so a stepped parameter lands on one of its states from a
        // value already in range.
        v = v < range.start ? range.start : juce::jmin (v, juce::jmax (range.start, range.end));
        v = parameter->snapToState (v);

        // Every host-made change is one gesture, and an open editor of this insert can
        // tell it is the host's: its reading is taken before and its check held off after.
        const bool watched = getChangeWatch().isWatching (insertId);
        if (watched)
        {
            const auto before = juce::Time::getMillisecondCounterHiRes();
            getChangeWatch().noteHostSet (insertId, readPluginState (insertId), before);
        }

        {
            // The depth marks the change as the host's while the parameter's listeners run. The
            // guard puts back the value found on entry, even if an exception leaves the block, and
            // nested sets unwind correctly.
            const auto depth = hostSetDepth;
            ++hostSetDepth;
            const juce::ScopeGuard restore { [this, depth] { hostSetDepth = depth; } };
            parameter->parameterChangeGestureBegin();
            parameter->setParameter (v, juce::sendNotification);
            parameter->parameterChangeGestureEnd();
        }

        if (watched)
            getChangeWatch().holdOff (insertId, juce::Time::getMillisecondCounterHiRes());
    }
    else
    {
        // A hosted plug-in's parameters are its whole writable surface here: an id it does not
        // know is refused instead of being left as a stray property in its state.
        if (dynamic_cast<te::ExternalPlugin*> (plugin) != nullptr)
            return {};

        auto* processor = dynamic_cast<OstrevanePlugin*> (plugin);
        // A declared state string wins over the protected names, so a processor can own a key that
        // would otherwise be refused. An empty key is turned away because juce::Identifier needs
        // text.
        const bool declared = processor != nullptr && processor->getStateStringKeys().contains (parameterId);

        if (parameterId.isEmpty() || (! declared && isProtectedStateKey (parameterId)))
            return {};

        // Arrays, objects and void values are not stored, yet the caller still gets the insert's
        // current record back.
        if (value.isString() || value.isBool() || value.isInt() || value.isInt64() || value.isDouble())
        {
            // Registers the new key with the processor so that builtInParameters reports it from
            // now on; without this the value would sit in the state but be missing from the
            // records.
            if (processor != nullptr && ! declared)
                processor->addHostStringKey (parameterId);

            plugin->state.setProperty (juce::Identifier (parameterId), value, nullptr);
        }
    }

    return insertChains->recordOf (*plugin);
}

juce::var InsertManager::setBypass (const juce::String& insertId, bool bypassed)
{
    markInsertStateDirty (insertId);

    auto* plugin = findInsert (insertId);
    if (plugin == nullptr)
        return {};

    // Bypass is the inverse of the plug-in's enabled flag, and the record reads it back from
    // there. A placeholder is not refused here, unlike in setParameter.
    plugin->setEnabled (! bypassed);
    return insertChains->recordOf (*plugin);
}

juce::var InsertManager::setAutomationEnabledParams (const juce::String& insertId, const juce::var& parameterIds)
{
    auto* plugin = findInsert (insertId);
    if (plugin == nullptr)
        return {};

    if (auto* placeholder = dynamic_cast<UnavailableInsertPlugin*> (plugin))
        return makeUnavailableInsertError (*placeholder, "automation enables");

    // An array replaces the whole former list. Empty entries and repeats are dropped and the order
    // is kept, so "gain", "", "mix", "gain" is stored as "gain", "mix".
    if (auto* ids = parameterIds.getArray())
    {
        juce::StringArray taken;

        for (const auto& id : *ids)
            if (const auto text = json::textOf (id); text.isNotEmpty())
                taken.addIfNotAlreadyThere (text);

        juce::Array<juce::var> list;
        for (const auto& id : taken)
            list.add (id);

        // One line, ", " between the ids: the form saved sessions carry.
        plugin->state.setProperty (ids::ovAutomationEnabledParams, juce::JSON::toString (juce::var (list), true), nullptr);
    }
    else
    {
        // Anything but an array removes the property, and the field disappears from the record. An
        // empty array is different: it is stored and comes back as an empty list.
        plugin->state.removeProperty (ids::ovAutomationEnabledParams, nullptr);
    }

    return insertChains->recordOf (*plugin);
}

juce::var InsertManager::moveInsert (const juce::String& insertId, int newSlotIndex, juce::String* error)
{
    // An unknown insert gives a void result and leaves the error text untouched, so callers cannot
    // rely on a message each time the result is void.
    auto* plugin = findInsert (insertId);
    auto* track = plugin != nullptr ? plugin->getOwnerTrack() : nullptr;
    if (track == nullptr)
        return {};

    // moveInsertToSlot would refuse this too, but testing here lets the caller have the message
    // that names the allowed range.
    if (! juce::isPositiveAndNotGreaterThan (newSlotIndex, maxInsertSlot))
    {
        if (error != nullptr)
            *error = slotRangeError();
        return {};
    }

    if (! moveInsertToSlot (*track, *plugin, newSlotIndex))
    {
        if (error != nullptr)
            *error = "The insert could not be moved to the requested slot.";
        return {};
    }

    return insertToJson (engine, *plugin, *track);
}

juce::var InsertManager::transferInsert (const juce::String& insertId, const juce::String& newTrackId, int newSlotIndex, juce::String* error)
{
    auto* plugin = findInsert (insertId);
    auto* destination = insertChains->findTrack (newTrackId);
    auto* source = plugin != nullptr ? plugin->getOwnerTrack() : nullptr;

    if (plugin == nullptr || destination == nullptr || source == nullptr)
        return {};

    // On the same track this is a plain move, which shifts the inserts in between. Across tracks
    // nothing is shifted: the source keeps a gap, and the destination's other inserts keep their
    // slots.
    if (destination == source)
        return moveInsert (insertId, newSlotIndex, error);

    // The window and its editor belong to the insert where it was.
    closeEditorWindow (insertId);

    if (! juce::isPositiveAndNotGreaterThan (newSlotIndex, maxInsertSlot))
    {
        if (error != nullptr)
            *error = slotRangeError();
        return {};
    }

    // Tested before the insert is taken off its track, so a full destination leaves the source
    // chain untouched.
    if (countTrackInserts (*destination) >= maxInsertsPerTrack)
    {
        if (error != nullptr)
            *error = "Destination track already has the maximum of " + juce::String (maxInsertsPerTrack) + " inserts.";
        return {};
    }

    // Whatever is needed to rebuild the insert or put it back is taken before it is removed. The
    // copy has to come before setEnabled (false), or the insert would arrive on the new track
    // bypassed. The plug-in pointer is not used once it has been deleted from its parent.
    const auto copy = plugin->state.createCopy();
    const auto sourceIndex = source->getPluginList().indexOf (plugin);
    const auto keySource = plugin->getSidechainSourceID();

    plugin->setEnabled (false);
    plugin->deleteFromParent();

    auto* edit = engine.getEdit();
    // The new plug-in gets a second copy of the state, so the first stays as it was and can still
    // be given to restoreAt if the destination refuses.
    auto created = edit != nullptr ? edit->getPluginCache().createNewPlugin (copy.createCopy()) : te::Plugin::Ptr();
    auto placed = created != nullptr ? destination->getPluginList().insertPlugin (created, insertIndexForSlot (*destination, newSlotIndex, nullptr))
                                     : te::Plugin::Ptr();

    // The insert must not be lost when the destination cannot take it: it goes back
    // where it was, as it was.
    if (placed == nullptr)
    {
        insertChains->restoreAt (*source, sourceIndex, copy);
        return {};
    }

    // Until this line the new plug-in carries the slot it had on the old track, which came along
    // in the copied state. A stored app-level id comes along the same way and stays valid.
    storeSlot (*placed, newSlotIndex);

    juce::var keyInput;
    // The Edit cannot be null here, since a placed plug-in was made from it. If the insert had no
    // key, or its source is not an audio track, the key input stays void and applyKeyInput merely
    // clears the copied source id.
    if (auto* keyTrack = dynamic_cast<te::AudioTrack*> (te::findTrackForID (*edit, keySource)))
        keyInput = makeKeyInputRecord (engine.getAppTrackId (*keyTrack));

    // A hosted plug-in is made anew on the destination: it takes the key once it has loaded.
    whenInsertLoaded (getInsertId (*placed), [this, id = getInsertId (*placed), keyInput] (bool ended)
    {
        // The insert is looked up again by id because it may have been deleted before loading
        // ended. The key is checked anew for its new track: an insert keyed from Drums that moves
        // to Drums loses its key, as it would feed back on itself.
        if (auto* moved = ended ? findInsert (id) : nullptr)
            applyKeyInput (engine, *moved, keyInput);
    });

    // For a hosted plug-in that is still loading, this record may not show the key yet.
    return insertToJson (engine, *placed, *destination);
}

juce::var InsertManager::setKeyInput (const juce::String& insertId, const juce::var& keyInput, juce::String* error)
{
    auto* plugin = findInsert (insertId);
    if (plugin == nullptr)
        return {};

    // Stays empty unless the key input is an object, and an empty id means "remove the key".
    // Passing a void value is therefore how a caller clears it.
    juce::String sourceTrackId;

    if (json::isObject (keyInput))
    {
        if (json::textOf (keyInput["kind"]) != "track")
        {
            if (error != nullptr)
                *error = "A key input names a track (kind \"track\").";
            return {};
        }

        sourceTrackId = json::textOf (keyInput["trackId"]);
    }

    // A refusal returns before anything is written, so the insert keeps the key it had.
    if (const auto check = validateKeyInput (engine, *plugin, sourceTrackId); check.refused)
    {
        if (error != nullptr)
            *error = check.message;
        return {};
    }

    applyKeySource (engine, *plugin, sourceTrackId);
    return insertChains->recordOf (*plugin);
}

//==============================================================================
void InsertManager::resetSessionRecords()
{
    // Forgets what belongs to the session: the Edit id, the loader's records and the hosted
    // plug-ins' state records. The insert index is not reset here because it notices a new Edit
    // generation by itself at the next lookup.
    sessionEditId = -1;
    pluginLoader->reset();
    hostedState->reset();
}

} // namespace ostrevane::inserts
