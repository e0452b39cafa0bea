/*
 * Builds and edits the user inserts in the plug-in lists of the Edit's tracks and answers with
 * JSON-like records for the page. The mark of a user insert is the ovAppInsertId property in the
 * plug-in's state, so lookups, slot counting and records all read the live track lists, not a
 * separate table. createInsert either makes a built-in processor or leaves a placeholder carrying
 * the saved description, which activateUnavailableInsert can later swap for the real one under the
 * same id. The free functions at the end resolve side-chain keys and check state sidecars by path,
 * size or hash before their bytes are used.
 */
#include "services/InsertManager.h"

#include "base/AtomicReplace.h"

#include "engine/BuiltInProcessorTypes.h"
#include "engine/BuiltInProcessors.h"
#include "engine/EngineManager.h"
#include "engine/ProgramIdentifiers.h"
#include "services/Sha256.h"

#include "te/Edit.h"
#include "te/MasterTrack.h"
#include "te/plugins/PluginCache.h"
#include "te/plugins/PluginManager.h"

namespace ostrevane
{

namespace
{
    const juce::String masterTrackId ("999");

    // The type the page asked for, kept on a placeholder so its record still names it.
    const juce::Identifier ovRequestedPluginType ("ovRequestedPluginType");

    // The failure shape shared by every refusal in createInsert: message is the readable text,
    // kind the fixed word a caller can branch on. The returned var holds a counted reference to
    // the new object, so nothing has to delete it.
    juce::var creationError (const juce::String& message, const juce::String& kind)
    {
        auto* error = new juce::DynamicObject();
        error->setProperty ("creationError", message);
        error->setProperty ("failureKind", kind);
        return juce::var (error);
    }

    // Tests for the property itself, not for getInsertId, because getInsertId falls back to the
    // item id and would give every plug-in a usable id.
    bool isUserInsert (const te::Plugin& plugin)
    {
        return plugin.state.hasProperty (ids::ovAppInsertId);
    }

    // The user inserts in list order. A position in this array is the slot number used elsewhere,
    // which differs from the list index as soon as other processors sit in between.
    juce::Array<te::Plugin*> userInsertsOf (te::Track& track)
    {
        juce::Array<te::Plugin*> inserts;

        for (auto* plugin : track.getPluginList())
            if (isUserInsert (*plugin))
                inserts.add (plugin);

        return inserts;
    }

    /** Types the page may create: the program's processors, minus its internal ones. */
    bool isCreatableBuiltInType (const juce::String& type)
    {
        return type != UnavailableInsertPlugin::xmlTypeName && type != LoudnessTapPlugin::xmlTypeName
                && getBuiltInProcessorTypeNames().contains (type);
    }

    /** The list index at which a new insert lands in user slot `slot` (-1 = after the last). */
    int listIndexForSlot (te::Track& track, int slot)
    {
        // Slots count user inserts only, so they must be translated to list indexes. With the list
        // [A, meter, B, volume] where A and B are user inserts, slot 1 gives index 2 (before B),
        // while slot -1 or 5 gives index 3 (right after B).
        auto& list = track.getPluginList();
        const auto inserts = userInsertsOf (track);

        if (slot >= 0 && slot < inserts.size())
            return list.indexOf (inserts[slot]);

        if (! inserts.isEmpty())
            return list.indexOf (inserts.getLast()) + 1;

        return 0;   // inserts sit ahead of the mixer's own processors
    }

    // Reads "pluginType" first and falls back to "type"; an empty result tells the caller that the
    // saved record names no type.
    juce::String savedPluginType (const juce::var& saved)
    {
        for (auto* key : { "pluginType", "type" })
            if (const auto type = saved[key].toString(); type.isNotEmpty())
                return type;

        return {};
    }
}

//==============================================================================
InsertManager::InsertManager (EngineManager& e) : engine (e) {}
InsertManager::~InsertManager() = default;

// Resolves a page track id, null when there is no Edit or the id is empty. The master's fixed id
// is handled before the engine is asked, so "999" cannot reach the ordinary lookup.
te::Track* InsertManager::findTrack (const juce::String& trackId) const
{
    auto* edit = engine.getEdit();
    if (edit == nullptr || trackId.isEmpty())
        return nullptr;

    if (trackId == masterTrackId)
        return edit->getMasterTrack();

    return engine.findTrackById (trackId);
}

// A requested id is returned unchecked, so the caller must have ruled out a duplicate first, as
// createInsert does. A generated id is "ins-" plus the first 12 characters of a UUID; because that
// is a shortened UUID, it is drawn again until no insert has it.
juce::String InsertManager::uniqueInsertId (const juce::String& requested) const
{
    if (requested.isNotEmpty())
        return requested;

    for (;;)
    {
        const auto id = "ins-" + juce::Uuid().toString().substring (0, 12);
        if (findInsert (id) == nullptr)
            return id;
    }
}

// Describes the insert as it stands now, so it has to be called after a change has been made. The
// track must be the master or an audio track, since the cast below is dereferenced unchecked;
// findTrack and getInsertTracks are the sources of the tracks passed in.
juce::var InsertManager::recordFor (te::Plugin& plugin, te::Track& track) const
{
    auto* record = new juce::DynamicObject();
    const bool placeholder = dynamic_cast<UnavailableInsertPlugin*> (&plugin) != nullptr;

    record->setProperty ("id", getInsertId (plugin));
    record->setProperty ("trackId", track.isMasterTrack() ? masterTrackId : engine.getAppTrackId (*dynamic_cast<te::AudioTrack*> (&track)));
    // A placeholder reports the type that was asked for, not its own class name, so the page still
    // sees which processor belongs in the slot.
    record->setProperty ("pluginType", placeholder ? plugin.state[ovRequestedPluginType].toString() : plugin.getPluginType());
    record->setProperty ("bypassed", ! plugin.isEnabled());
    // The position among user inserts, computed afresh from the list; the ovSlotIndex property is
    // not consulted. It would be -1 for a plug-in that is not in the list or has no app id, so
    // both must be in place first.
    record->setProperty ("slotIndex", userInsertsOf (track).indexOf (&plugin));

    if (placeholder)
    {
        auto* unavailable = new juce::DynamicObject();
        unavailable->setProperty ("reason", plugin.state[ids::ovUnavailableReason].toString());

        if (const auto detail = plugin.state[ids::ovUnavailableDetail].toString(); detail.isNotEmpty())
            unavailable->setProperty ("detail", detail);

        record->setProperty ("unavailable", juce::var (unavailable));
    }

    return juce::var (record);
}

juce::var InsertManager::createInsert (const juce::String& trackId, const juce::String& pluginType, int slotIndex,
                                       const juce::String& insertId, const juce::var& externalStateRef,
                                       const juce::var& pluginRequest, const hydration::PreparedExternalPluginState* prepared,
                                       const juce::var& savedInsert)
{
    juce::ignoreUnused (externalStateRef, prepared);

    auto* track = findTrack (trackId);
    if (track == nullptr)
        return creationError ("Track not found: " + trackId, "track_not_found");

    // Two inserts with one id would make findInsert reach only the first, so a taken id is refused
    // before anything is created.
    if (insertId.isNotEmpty() && findInsert (insertId) != nullptr)
        return creationError ("Duplicate insert ID: " + insertId, "invalid_request");

    auto& list = track->getPluginList();
    if (! list.canInsertPlugin())
        return creationError ("The track holds the most inserts it can.", "track_full");

    auto& cache = track->edit.getPluginCache();
    te::Plugin::Ptr plugin;
    juce::String reason;

    // Only built-in types are created here. For other types the scanned list merely decides the
    // reason: "failed_to_load" when a known plug-in matches the request, "not_installed" when none
    // does.
    if (isCreatableBuiltInType (pluginType))
        plugin = cache.createNewPlugin (pluginType, {});
    else
        reason = resolvePluginDescription (pluginType, pluginRequest).has_value() ? "failed_to_load" : "not_installed";

    if (plugin == nullptr)
    {
        // A saved insert is what asks for a placeholder. Without one the request is refused and
        // the track stays unchanged. An empty reason means a built-in type was tried and could not
        // be created, hence the "failed_to_load" default.
        if (! savedInsert.isObject())
            return creationError ("The plug-in " + pluginType + " is not available.", reason.isNotEmpty() ? reason : "failed_to_load");

        plugin = cache.createNewPlugin (UnavailableInsertPlugin::xmlTypeName, {});
        if (plugin == nullptr)
            return creationError ("The plug-in " + pluginType + " is not available.", "failed_to_load");

        // The saved record is kept as one line of JSON next to the reason, so that activation can
        // restore parameters from it later. These writes pass no undo manager and so are not undo
        // steps.
        plugin->state.setProperty (ids::ovUnavailableReason, reason.isNotEmpty() ? reason : "failed_to_load", nullptr);
        plugin->state.setProperty (ids::ovUnavailableSavedInsert, juce::JSON::toString (savedInsert, true), nullptr);
        plugin->state.setProperty (ovRequestedPluginType, pluginType, nullptr);
    }

    // The id must be set before the record is built: without it the plug-in does not count as a
    // user insert and its slot index would be -1. The slot lookup below is unaffected, as the new
    // plug-in is not yet in the list.
    plugin->state.setProperty (ids::ovAppInsertId, uniqueInsertId (insertId), nullptr);

    auto placed = list.insertPlugin (plugin, listIndexForSlot (*track, slotIndex));
    if (placed == nullptr)
        return creationError ("The insert could not be placed on its track.", "track_full");

    return recordFor (*placed, *track);
}

std::optional<juce::PluginDescription> InsertManager::resolvePluginDescription (const juce::String& pluginType,
                                                                                const juce::var& request) const
{
    if (isCreatableBuiltInType (pluginType) || ! request.isObject())
        return std::nullopt;

    const auto path = request["pluginPath"].toString();
    const auto uniqueId = request["pluginUniqueId"].toString();

    // At least one key is required, because an empty key counts as a match below and two empty
    // keys would select the first known plug-in.
    if (path.isEmpty() && uniqueId.isEmpty())
        return std::nullopt;

    for (const auto& description : engine.getEngine().getPluginManager().knownPluginList.getTypes())
    {
        // When both keys are given, both must match the same description. The unique id is
        // accepted either as the decimal number or as the full identifier string.
        const bool pathMatches = path.isEmpty() || description.fileOrIdentifier == path;
        const bool idMatches = uniqueId.isEmpty() || juce::String (description.uniqueId) == uniqueId
                                || description.createIdentifierString() == uniqueId;

        if (pathMatches && idMatches)
            return description;
    }

    return std::nullopt;
}

// Searches the audio tracks in order, then the master, and returns the first match. The
// isUserInsert test keeps the program's own processors from being found through their item id,
// which getInsertId would answer for them.
te::Plugin* InsertManager::findInsert (const juce::String& insertId) const
{
    if (auto* edit = engine.getEdit(); edit != nullptr && insertId.isNotEmpty())
        for (auto* track : getInsertTracks (*edit))
            for (auto* plugin : track->getPluginList())
                if (isUserInsert (*plugin) && getInsertId (*plugin) == insertId)
                    return plugin;

    return nullptr;
}

// Walks the same tracks with the same test as findInsert, so when that finds an insert this finds
// its track. The setters rely on this and dereference the result without a check.
te::Track* InsertManager::findTrackOfInsert (const juce::String& insertId) const
{
    if (auto* edit = engine.getEdit(); edit != nullptr && insertId.isNotEmpty())
        for (auto* track : getInsertTracks (*edit))
            for (auto* plugin : track->getPluginList())
                if (isUserInsert (*plugin) && getInsertId (*plugin) == insertId)
                    return track;

    return nullptr;
}

// Stores the list as one line of JSON in the plug-in's state, replacing the earlier list. An
// unknown insert answers a void var, as in setParameter and setBypass; the list itself is not part
// of the returned record.
juce::var InsertManager::setAutomationEnabledParams (const juce::String& insertId, const juce::var& parameterIds)
{
    auto* plugin = findInsert (insertId);
    if (plugin == nullptr)
        return {};

    plugin->state.setProperty (ids::ovAutomationEnabledParams, juce::JSON::toString (parameterIds, true), nullptr);
    return recordFor (*plugin, *findTrackOfInsert (insertId));
}

juce::var InsertManager::setParameter (const juce::String& insertId, const juce::String& parameterId, const juce::var& value)
{
    auto* plugin = findInsert (insertId);
    if (plugin == nullptr)
        return {};

    // An unknown parameter id changes nothing, yet the insert's record is still answered; a void
    // answer means the insert is missing, not the parameter.
    if (auto parameter = plugin->getAutomatableParameterByID (parameterId))
        parameter->setParameter (static_cast<float> (static_cast<double> (value)), juce::sendNotification);

    return recordFor (*plugin, *findTrackOfInsert (insertId));
}

juce::var InsertManager::setBypass (const juce::String& insertId, bool bypassed)
{
    auto* plugin = findInsert (insertId);
    if (plugin == nullptr)
        return {};

    plugin->setEnabled (! bypassed);
    return recordFor (*plugin, *findTrackOfInsert (insertId));
}

juce::var InsertManager::getAllInserts()
{
    juce::Array<juce::var> records;

    if (auto* edit = engine.getEdit())
    {
        for (auto* track : getInsertTracks (*edit))
        {
            const auto inserts = userInsertsOf (*track);

            for (int slot = 0; slot < inserts.size(); ++slot)
            {
                // Writes 0, 1, 2 and so on into the states, closing gaps left by removed or moved
                // inserts, so this getter does modify the Edit.
                inserts[slot]->state.setProperty (ids::ovSlotIndex, slot, nullptr);
                records.add (recordFor (*inserts[slot], *track));
            }
        }
    }

    return records;
}

// Builds the replacement completely, with id, enabled state and parameters, before touching the
// list, so a failed creation leaves the placeholder in its slot.
bool InsertManager::activateUnavailableInsert (const juce::String& insertId, const hydration::PreparedExternalPluginState* prepared)
{
    juce::ignoreUnused (prepared);

    // findInsert answers null for an unknown id and the cast keeps null, so this one test covers
    // both a missing insert and one that is not a placeholder.
    auto* placeholder = dynamic_cast<UnavailableInsertPlugin*> (findInsert (insertId));
    if (placeholder == nullptr || placeholder->state[ids::ovUnavailableReason].toString() == "unsupported_by_this_version")
        return false;

    auto* track = findTrackOfInsert (insertId);
    const auto saved = placeholder->getSavedInsert();
    // The saved record's type wins; the type originally requested is used only when the record
    // names none.
    auto type = savedPluginType (saved);
    if (type.isEmpty())
        type = placeholder->state[ovRequestedPluginType].toString();

    if (! isCreatableBuiltInType (type))
    {
        placeholder->state.setProperty (ids::ovUnavailableReason, "not_installed", nullptr);
        return false;
    }

    auto plugin = track->edit.getPluginCache().createNewPlugin (type, {});
    if (plugin == nullptr)
        return false;

    // The replacement takes over the placeholder's id, so whatever refers to the insert by id
    // keeps finding it.
    plugin->state.setProperty (ids::ovAppInsertId, insertId, nullptr);
    plugin->setEnabled (placeholder->isEnabled());

    // Saved parameters are matched by id, and those the new plug-in does not have are skipped.
    if (auto* parameters = saved["parameters"].getDynamicObject())
        for (const auto& p : parameters->getProperties())
            if (auto parameter = plugin->getAutomatableParameterByID (p.name.toString()))
                parameter->setParameter (static_cast<float> (static_cast<double> (p.value)), juce::sendNotification);

    auto& list = track->getPluginList();
    // The index is read while the placeholder is still in the list; after the removal it could not
    // be found. In [A, placeholder, B] it is 1, the removal leaves [A, B], and inserting at 1
    // gives [A, plug-in, B].
    const auto index = list.indexOf (placeholder);
    placeholder->state.getParent().removeChild (placeholder->state, nullptr);
    list.insertPlugin (plugin, index);

    DBG ("[InsertManager] Activated " + plugin->getName() + " in place, appId=" + insertId);
    juce::Logger::writeToLog ("[InsertManager] Activated " + plugin->getName() + " in place, appId=" + insertId);
    return true;
}

bool InsertManager::deferWhileExternalEditorCall (std::function<void()> fn)
{
    // An empty function is refused even during an editor call, because calling it later would
    // throw.
    if (editorCallDepth <= 0 || fn == nullptr)
        return false;

    deferredUntilEditorReturns.push_back (std::move (fn));
    return true;
}

void InsertManager::endExternalEditorCall()
{
    // Calls may nest: going from depth 2 to 1 runs nothing, and only the outermost return releases
    // the queue. A surplus end at depth 0 is ignored, so the depth cannot become negative.
    if (editorCallDepth > 0 && --editorCallDepth == 0)
    {
        // The queue is moved out first because a deferred function may itself begin an editor call
        // and defer more work, which would change the vector during the loop.
        auto deferred = std::move (deferredUntilEditorReturns);
        deferredUntilEditorReturns.clear();

        for (auto& fn : deferred)
            fn();
    }
}

void InsertManager::resetSessionRecords()
{
    sessionEditId = -1;
}

//==============================================================================
void applyKeyInput (EngineManager& engine, te::Plugin& plugin, const juce::var& keyInput)
{
    // Clearing first means that every early return below, and a track that is not found, leaves
    // the plug-in without a side-chain source instead of with the old one.
    plugin.setSidechainSourceID ({});

    if (! keyInput.isObject() || keyInput["kind"].toString() != "track")
        return;

    const auto trackId = keyInput["trackId"].toString();
    if (trackId.isEmpty())
        return;

    if (auto* track = engine.findTrackById (trackId))
        plugin.setSidechainSourceID (track->itemID);
}

juce::String getInsertId (const te::Plugin& plugin)
{
    if (plugin.state.hasProperty (ids::ovAppInsertId))
        return plugin.state[ids::ovAppInsertId].toString();

    return plugin.itemID.toString();
}

juce::Array<te::Track*> getInsertTracks (const te::Edit& edit)
{
    juce::Array<te::Track*> tracks;

    for (auto* track : te::getAudioTracks (edit))
        tracks.add (track);

    if (auto* master = edit.getMasterTrack())
        tracks.add (master);

    return tracks;
}

std::optional<juce::MemoryBlock> loadExternalPluginStateSidecar (const juce::String& projectFolder, const juce::var& reference)
{
    if (projectFolder.isEmpty() || ! juce::File::isAbsolutePath (projectFolder) || ! reference.isObject())
        return std::nullopt;

    const auto relative = reference["path"].toString();
    const auto expectedSha = reference["sha256"].toString();
    // "size" must be present, since a missing value would convert to 0 and pass for the size of an
    // empty file.
    if (relative.isEmpty() || expectedSha.isEmpty() || ! reference.hasProperty ("size"))
        return std::nullopt;

    const juce::File folder (projectFolder);
    // getChildFile resolves ".." and accepts absolute paths, so the result may lie elsewhere; the
    // folder test has to look at this resolved file and not at the text.
    const auto file = folder.getChildFile (relative);

    // The reference comes with the session file: it may only name a file in its folder.
    if (! file.isAChildOf (folder) || file.isDirectory() || ! file.existsAsFile())
        return std::nullopt;

    // A cheap comparison that rejects a wrong file before its contents are read and hashed.
    if (file.getSize() != static_cast<juce::int64> (reference["size"]))
        return std::nullopt;

    // A regular file of the announced size only: a FIFO or a device is never waited on.
    juce::MemoryBlock bytes;
    const auto size = static_cast<juce::int64> (reference["size"]);
    // The byte count is compared again because the file can change between the size query and the
    // read.
    if (files::readRegularFile (file, size, bytes) != files::ReadOutcome::ok || (juce::int64) bytes.getSize() != size)
        return std::nullopt;

    // A plain string comparison, so the case of the hex digits matters. The hash is taken from the
    // bytes in memory, which are the very bytes returned.
    if (Sha256::ofBytes (bytes.getData(), bytes.getSize()) != expectedSha)
        return std::nullopt;

    return bytes;
}

// Works through the references in order and stops at the first failure; files copied before it
// stay in the destination. References that are neither an array nor an object give an empty list,
// which succeeds without copying.
bool copyExternalPluginStateSidecars (const juce::String& sourceRoot, const juce::String& destinationRoot,
                                      const juce::var& references, juce::String& error)
{
    if (sourceRoot.isEmpty() || destinationRoot.isEmpty()
         || ! juce::File::isAbsolutePath (sourceRoot) || ! juce::File::isAbsolutePath (destinationRoot))
    {
        error = "External plugin state copy requires source and destination roots.";
        return false;
    }

    juce::Array<juce::var> list;
    if (auto* array = references.getArray())
        list = *array;
    else if (auto* object = references.getDynamicObject())
        for (const auto& member : object->getProperties())
            list.add (member.value);

    const juce::File source (sourceRoot), destination (destinationRoot);

    for (const auto& reference : list)
    {
        const auto relative = reference["path"].toString();
        const auto from = source.getChildFile (relative);
        const auto to = destination.getChildFile (relative);

        // The page names the files: none may lead out of either session folder.
        if (! reference.isObject() || relative.isEmpty() || reference["sha256"].toString().isEmpty()
             || ! from.isAChildOf (source) || ! to.isAChildOf (destination))
        {
            error = "Invalid external plugin state reference.";
            return false;
        }

        if (! from.existsAsFile())
        {
            error = "External plugin state sidecar is missing: " + relative;
            return false;
        }

        // The source is verified before the copy, so a file that does not match its reference is
        // not carried into the other session folder.
        if (Sha256::ofFile (from) != reference["sha256"].toString())
        {
            error = "External plugin state sidecar failed hash verification: " + relative;
            return false;
        }

        // When both roots lead to the same file it has been verified but is not copied onto
        // itself. Subfolders named in the relative path are created as needed.
        if (from != to && (! to.getParentDirectory().createDirectory() || ! from.copyFileTo (to)))
        {
            error = {};
            return false;
        }
    }

    return true;
}

} // namespace ostrevane
