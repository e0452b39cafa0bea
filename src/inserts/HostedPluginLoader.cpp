// The hosted plug-in loader, then the insert manager's operations on hosted inserts
// (placeholders brought back, states captured for saving, the catalogue of what can go
// into a slot), which lean on it.
#include "inserts/HostedPluginLoader.h"
#include "inserts/InsertManager.h"
#include "inserts/HostedPluginState.h"
#include "inserts/InsertChains.h"
#include "base/ValueReading.h"
#include "inserts/ModulePinning.h"
#include "inserts/PlaceholderActivation.h"
#include "inserts/PluginCatalog.h"
#include "inserts/PluginChoice.h"
#include "inserts/PluginIdentity.h"

#include "base/AtomicReplace.h"
#include "diagnostics/DiagnosticManager.h"
#include "diagnostics/PluginEntry.h"
#include "diagnostics/PluginFaultCapture.h"
#include "engine/BulkEditPlugins.h"
#include "engine/EngineManager.h"
#include "engine/ProgramIdentifiers.h"
#include "pluginscan/PluginScanner.h"
#include "pluginscan/ScanFailureTexts.h"
#include "pluginscan/ScanStateFolder.h"
#include "processors/UnavailableInsertPlugin.h"

#include "te/Edit.h"
#include "te/hosting/ExternalPlugin.h"
#include "te/hosting/Lv2Ports.h"
#include "te/plugins/PluginCache.h"
#include "te/plugins/PluginList.h"
#include "te/plugins/PluginManager.h"

#include <iostream>
#include <set>

namespace ostrevane::inserts
{
using engine::EngineManager;

using processors::UnavailableInsertPlugin;

using pluginscan::PluginScanner;

namespace
{
    DescriptionPreference standardFolders()
    {
        return catalog::inFolders (PluginScanner::getDefaultSearchFolders());
    }

    juce::String formatNameOf (const juce::PluginDescription& d)
    {
        return d.pluginFormatName.isNotEmpty() ? d.pluginFormatName : juce::String ("Unknown format");
    }

    // The step through uint32 keeps a negative id at 32 bits: -1 gives "ffffffff", where a direct
    // widening to 64 bits would give sixteen digits.
    juce::String hexOf (int id)
    {
        return juce::String::toHexString ((juce::int64) (juce::uint32) id).toLowerCase();
    }

    /** A saved tree becomes the new plug-in's state only when it is a hosted plug-in's;
        it then takes the identity of the alternative being tried. */
    std::optional<juce::ValueTree> adoptSavedState (const std::optional<juce::ValueTree>& saved, const juce::PluginDescription& d)
    {
        static const juce::Identifier plugin ("PLUGIN"), type ("type"), id ("id");

        // No saved tree, an invalid one, or one of another kind gives nothing, and the caller then
        // keeps the fresh state it made for the description.
        if (! saved.has_value() || ! saved->isValid() || ! saved->hasType (plugin) || (*saved)[type].toString() != "vst")
            return std::nullopt;

        // A ValueTree copy shares its data, so the edits below also reach the tree passed in.
        // savedExternalState therefore hands out a tree of its own, not the prepared one.
        auto tree = *saved;
        // The saved item id is dropped; the remaining properties that are not overwritten below,
        // the plug-in's own state among them, stay as saved.
        tree.removeProperty (id, nullptr);
        tree.setProperty ("uniqueId", hexOf (d.uniqueId), nullptr);
        tree.setProperty ("uid", hexOf (d.deprecatedUid), nullptr);
        tree.setProperty ("filename", d.fileOrIdentifier, nullptr);
        tree.setProperty ("name", d.name, nullptr);
        tree.setProperty ("manufacturer", d.manufacturerName, nullptr);
        return tree;
    }

    // A creation still pending counts as good, because its outcome arrives later in
    // offThreadCreationEnded. A plug-in that is not an external one has no instance to wait for
    // and passes too.
    bool createdWell (te::Plugin& plugin)
    {
        auto* external = dynamic_cast<te::ExternalPlugin*> (&plugin);
        return external == nullptr || external->isInstanceLoaded() || external->isInstanceCreationPending();
    }

    /** Records where the plug-in's code lies, for the attribution of a fault: an LV2
        plug-in is named by its URI, its code is its bundle's binary. */
    void recordModulesOf (const juce::PluginDescription& d)
    {
        const auto modulePath = d.pluginFormatName == "LV2" ? te::lv2LibraryPath (d.fileOrIdentifier) : d.fileOrIdentifier;
        diagnostics::recordPluginModulesAt (d.fileOrIdentifier, d.createIdentifierString(), d.name, modulePath);
    }

    // The plug-in's own error text wins; the general text covers a failure that left none, so that
    // the caller never records an empty error.
    juce::String loadErrorOf (te::Plugin& plugin)
    {
        if (auto* external = dynamic_cast<te::ExternalPlugin*> (&plugin))
            if (const auto error = external->getLoadError(); error.isNotEmpty())
                return error;

        return "processor instantiation failed";
    }
}

//==============================================================================
HostedPluginLoader::HostedPluginLoader (InsertManager& owner, EngineManager& e) : inserts (owner), engine (e)
{
    // A plug-in whose instantiate never returns must not hold the message thread: the
    // session's LV2 plug-ins are made on threads of their own, and one that does not
    // finish in time becomes a placeholder that says so.
    auto& plugins = engine.getEngine().getPluginManager();
    plugins.createsLv2OffMessageThread = true;
    // The weak token guards the captured this: a call that arrives after the loader has gone finds
    // it expired and does nothing.
    plugins.offThreadCreationEnded = [this, token = std::weak_ptr<bool> (alive)] (te::Plugin& plugin)
    {
        if (! token.expired())
            offThreadCreationEnded (plugin);
    };
}

HostedPluginLoader::~HostedPluginLoader()
{
    // The callback is taken back before the members go, so the plug-in manager no longer holds a
    // function that refers to this loader.
    engine.getEngine().getPluginManager().offThreadCreationEnded = nullptr;

    // A pedal still on disk belongs to a plug-in that was created, or is still being made
    // on a thread of its own, and has not crashed; its delayed clearing dies with this
    // loader. Left behind, the next start would block that plug-in as one that crashed
    // while loading.
    if (*instantiatePedalClock > 0)
        pluginscan::instantiatePedalFile().deleteFile();
}

juce::Array<juce::PluginDescription> HostedPluginLoader::getKnownPluginTypes() const
{
    return engine.getEngine().getPluginManager().knownPluginList.getTypes();
}

std::optional<juce::PluginDescription> HostedPluginLoader::resolvePluginDescription (const juce::String& pluginId, const juce::var& hints) const
{
    return resolveDescriptionIn (getKnownPluginTypes(), pluginId, hints, standardFolders());
}

bool HostedPluginLoader::hasNewerInstalledVersion (const juce::PluginDescription& d) const
{
    return hasNewerVersionedBundle (d, getKnownPluginTypes());
}

// Counts hosted plug-ins on the insert tracks whose instance is still being made; with no edit
// open the answer is 0.
int InsertManager::countPendingExternalPluginLoads() const
{
    int pending = 0;

    if (auto* edit = engine.getEdit())
        for (auto* track : getInsertTracks (*edit))
            for (auto* plugin : track->getPluginList())
                if (auto* external = dynamic_cast<te::ExternalPlugin*> (plugin))
                    pending += external->isInstanceCreationPending() ? 1 : 0;

    return pending;
}

// Calls fn once nothing is left to wait for. An unknown id, a built-in insert or a creation that
// has already ended gets true at once, so true there does not prove that a plug-in loaded. If the
// loader goes before a pending creation ends, fn is not called.
void HostedPluginLoader::whenInsertLoaded (const juce::String& insertId, std::function<void (bool)> fn)
{
    auto* external = dynamic_cast<te::ExternalPlugin*> (inserts.chains().findInsert (insertId));

    if (external == nullptr || ! external->isInstanceCreationPending())
        return fn (true);

    external->whenCreationEnds ([token = std::weak_ptr<bool> (alive), fn = std::move (fn)] (bool ended)
    {
        if (! token.expired())
            fn (ended);
    });
}

// Finishes an insert whose plug-in was made on its own thread. createInsert left the record and
// state reference in pendingPlaceholders; they are taken out here whatever the outcome. A loaded
// plug-in only needs its pedal cleared and the waiting side told, while a failed one is swapped
// for a placeholder in the same slot.
void HostedPluginLoader::offThreadCreationEnded (te::Plugin& plugin)
{
    auto* external = dynamic_cast<te::ExternalPlugin*> (&plugin);
    auto* track = plugin.getOwnerTrack();

    if (external == nullptr)
        return;

    const auto description = external->getPluginDescription();
    // The id stays empty for a plug-in without an owner track or one that is not an insert. The
    // early return below relies on this: past it, track is not null.
    const auto insertId = track != nullptr && isInsertPlugin (plugin) ? getInsertId (plugin) : juce::String();
    std::pair<juce::var, juce::var> kept;

    if (const auto found = pendingPlaceholders.find (insertId); found != pendingPlaceholders.end())
    {
        kept = found->second;
        pendingPlaceholders.erase (found);
    }

    // Armed for success and failure alike, since the plug-in's creation has ended either way and
    // its pedal should not outlast the delay.
    armDelayedPedalClearing (description);

    if (external->isInstanceLoaded() || insertId.isEmpty())
    {
        if (inserts.pendingInsertSettled != nullptr)
            inserts.pendingInsertSettled();

        return;
    }

    // Failed, or given up on: skipped from now on, as any plug-in that failed to load, and
    // a placeholder that says why keeps the insert's slot, id, bypass, identity and state.
    failedPluginIdentifiers.addIfNotAlreadyThere (description.createIdentifierString());

    auto [keep, stateRef] = kept;
    // createInsert stores a void record when no placeholder was asked for; the insert's record is
    // then taken from the plug-in while it is still on the track.
    if (! json::isObject (keep))
        keep = inserts.chains().recordOf (plugin);

    // Without a sidecar reference the state would go with the plug-in. Kept in the cache under the
    // insert id, it is found by savedExternalState when the placeholder is activated later.
    if (! json::isObject (stateRef) && plugin.state.hasProperty ("state"))
    {
        juce::MemoryOutputStream out;
        plugin.state.writeToStream (out);
        inserts.pluginState().cachedExternalStates[insertId] = out.getMemoryBlock();
    }

    // Slot and bypass are read before the plug-in leaves its track; -1 stands for a plug-in that
    // carries no slot property.
    const int slot = plugin.state.hasProperty (ids::ovSlotIndex) ? static_cast<int> (plugin.state[ids::ovSlotIndex]) : -1;
    const bool bypassed = ! plugin.isEnabled();
    // This reference keeps the plug-in alive past deleteFromParent, because its load error is
    // still read for the placeholder below.
    const te::Plugin::Ptr leaving (&plugin);
    plugin.deleteFromParent();

    const auto placeholder = inserts.keepUnavailableInsert (*track, slot, insertId, keep, stateRef, "failed_to_load", external->getLoadError());

    // The placeholder takes over the bypass only if it was really made, which a non-empty id in
    // its record shows.
    if (bypassed && json::textOf (placeholder["id"]).isNotEmpty())
        inserts.setBypass (insertId, true);

    // Told last, so that whoever listens already finds the placeholder in place.
    if (inserts.pendingInsertSettled != nullptr)
        inserts.pendingInsertSettled();
}

//==============================================================================
void HostedPluginLoader::writeInstantiatePedal (const juce::PluginDescription& d)
{
    // A new number for each write makes clearings armed for earlier pedals stale;
    // armDelayedPedalClearing compares against it.
    ++*instantiatePedalClock;

    const auto pedal = pluginscan::instantiatePedalFile();
    pedal.getParentDirectory().createDirectory();

    // A crash inside the plug-in's code leaves this name for the next start to block.
    const auto text = d.fileOrIdentifier.replace ("\r\n", "\n").replace ("\n", "\r\n");
    // The length written is that of the UTF-8 bytes, which exceeds the character count when the
    // path holds non-ASCII characters.
    const auto utf8 = text.toStdString();
    files::replaceFileAtomically (pedal, utf8.data(), utf8.size());
}

// Deletes the pedal after a delay, but only if no other has been written meanwhile. If the counter
// stood at 3 when this was armed and another plug-in has since raised it to 4, the file names that
// other plug-in and stays for its own clearing.
void HostedPluginLoader::armDelayedPedalClearing (const juce::PluginDescription& d)
{
    const auto clock = instantiatePedalClock;
    const auto written = *clock;
    std::weak_ptr<bool> token = alive;

    juce::Timer::callAfterDelay (pedalClearDelayMs, [token, clock, written, d]
    {
        if (token.expired())
            return;

        // Done before the counter is compared, so the modules are recorded even when the pedal now
        // belongs to another plug-in.
        recordModulesOf (d);

        if (*clock == written)
            pluginscan::instantiatePedalFile().deleteFile();
    });
}

// Looks among the given module list, or that of the process when none was set, and returns how
// many modules of the plug-in's path were pinned.
int HostedPluginLoader::pinPluginModules (const juce::PluginDescription& d)
{
    const auto path = d.fileOrIdentifier;
    const auto count = pinModulesOf (loadedModules != nullptr ? *loadedModules : LoadedModules::process(), path);
    std::cout << "[InsertManager] pinned " << count << " module(s) of " << path << std::endl;
    return count;
}

// Finds the state to start a plug-in with, from the first source that applies: a state prepared
// beforehand, the sidecar the reference names, or the cache by insert id. A source that applies
// but yields nothing ends the search, so a reference that cannot be read is not replaced by a
// cached state that may differ from it.
std::optional<juce::ValueTree> HostedPluginLoader::savedExternalState (const juce::String& insertId, const juce::var& externalStateRef,
                                                                       const hydration::PreparedExternalPluginState* prepared) const
{
    const auto& projectPath = inserts.projectPath;
    const auto& cachedExternalStates = inserts.pluginState().cachedExternalStates;
    const auto projectFolder = projectPath.isNotEmpty() ? juce::File (projectPath).getParentDirectory() : juce::File();

    // A prepared state counts only for the folder of the project now open; one read for another
    // project is passed over and the sidecar is read instead.
    if (prepared != nullptr && json::isObject (externalStateRef) && projectPath.isNotEmpty()
         && juce::File (prepared->projectFolder) == projectFolder)
    {
        // The copy lets adoptSavedState rewrite the identity without changing the prepared tree,
        // which is read again if another alternative is tried.
        if (prepared->state.has_value())
            return prepared->state->createCopy();

        return std::nullopt;
    }

    if (json::isObject (externalStateRef))
    {
        // Sidecars lie beside the project file, in its folder.
        if (projectPath.isEmpty())
            return std::nullopt;

        // The loader checks size and digest, so a damaged or missing sidecar gives no bytes and
        // the plug-in starts without a saved state.
        if (const auto bytes = loadExternalPluginStateSidecar (projectFolder.getFullPathName(), externalStateRef))
            return hydration::readStateTree (*bytes);

        return std::nullopt;
    }

    // Reached only without a reference, as for a state that was captured or rescued in this
    // session but not saved.
    if (insertId.isNotEmpty())
        if (const auto cached = cachedExternalStates.find (insertId); cached != cachedExternalStates.end())
            return hydration::readStateTree (cached->second);

    return std::nullopt;
}

// Tries the formats in which the requested plug-in is available, in the order listed, and stops at
// the first that loads or is still being made. Skipped and failed ones leave a line in attempts.
// Nothing is put on the track here; createInsert does that with the plug-in in the record.
HostedPluginLoader::InstantiationAttempts HostedPluginLoader::instantiate (const juce::PluginDescription& requested,
                                                                          const juce::String& insertId,
                                                                          const juce::var& externalStateRef,
                                                                          const hydration::PreparedExternalPluginState* prepared,
                                                                          te::Track& track)
{
    InstantiationAttempts record;
    const auto alternatives = listFormatAlternatives (requested, getKnownPluginTypes(), externalPluginFormats(), standardFolders());
    const auto pedal = pluginscan::instantiatePedalFile();

    // Notes a failed attempt. The first error is the one kept, since it belongs to the format
    // tried first. The identifier joins the failed list, so this plug-in is skipped for as long as
    // the list keeps it, and the pedal goes because the failure did not end the process.
    auto fail = [&] (const juce::String& attempt, const juce::String& error, const juce::String& identifier)
    {
        record.attempts.add (attempt);
        if (record.lastError.isEmpty())
            record.lastError = error;

        failedPluginIdentifiers.addIfNotAlreadyThere (identifier);
        pedal.deleteFile();
    };

    for (const auto& alternative : alternatives)
    {
        const auto formatName = formatNameOf (alternative);
        const auto identifier = alternative.createIdentifierString();
        const bool own = pluginscan::isOwnFxDesignerVst3 (alternative);
        const bool newer = ! own && hasNewerInstalledVersion (alternative);
        const bool failedBefore = failedPluginIdentifiers.contains (identifier);
        // A block on the requested description bars its alternatives too, whatever their own
        // standing.
        const bool requestedBlocked = scanner != nullptr && scanner->isInstantiationBlocked (requested);
        const bool alternativeBlocked = scanner != nullptr && scanner->isInstantiationBlocked (alternative);

        if (own || newer || failedBefore || requestedBlocked || alternativeBlocked)
        {
            // The first reason found is kept. An alternative skipped only because it failed before
            // sets none; failedEarlier carries that instead.
            if (record.skipReason.isEmpty())
            {
                if (requestedBlocked)          record.skipReason = scanner->getInstantiationBlockReason (requested);
                else if (alternativeBlocked)   record.skipReason = scanner->getInstantiationBlockReason (alternative);
                else if (own)                  record.skipReason = "not supported by Ostrevane Pro";
                else if (newer)                record.skipReason = "a newer version is installed";
            }

            record.failedEarlier = record.failedEarlier || failedBefore;
            record.attempts.add (formatName + ": unavailable or blocked");
            continue;
        }

        diagnostics::DiagnosticManager::getInstance().recordPluginAction ("native.inserts.create.instantiate",
            diagnostics::measurementguard::makePluginActionDetails (alternative.name, alternative.pluginFormatName, identifier, {}));

        // The pedal must be on disk before any of the plug-in's code runs, or a crash in create
        // would leave no name behind.
        writeInstantiatePedal (alternative);

        try
        {
            auto state = te::ExternalPlugin::create (engine.getEngine(), alternative);

            // Looked up anew for each alternative, because the adopted tree is stamped with the
            // identity of the one being tried.
            if (auto saved = adoptSavedState (savedExternalState (insertId, externalStateRef, prepared), alternative))
                state = *saved;

            auto plugin = track.edit.getPluginCache().createNewPlugin (state);

            if (plugin == nullptr)
            {
                fail (formatName + ": wrapper creation failed", "wrapper creation failed", identifier);
                continue;
            }

            if (createdWell (*plugin))
            {
                // The pedal stays on disk here: code of the plug-in still runs after creation.
                // Once the insert is placed, createInsert arms the clearing, or
                // offThreadCreationEnded does for a pending plug-in.
                record.loaded = plugin;
                record.loadedDescription = alternative;
                return record;
            }

            // The text is read before the plug-in is released on the next line.
            const auto error = loadErrorOf (*plugin);
            plugin = nullptr;    // released: it never joins the track
            fail (formatName + ": " + error, error, identifier);
        }
        catch (const std::exception& e)
        {
            // Exceptions from a plug-in count as a failed attempt like any other, and the loop
            // goes on to the next format.
            const auto message = juce::String (e.what());
            fail (formatName + ": " + message, message, identifier);
        }
        catch (...)
        {
            fail (formatName + ": unknown instantiation error", "unknown instantiation error", identifier);
        }
    }

    pedal.deleteFile();
    return record;
}

// Makes a hosted plug-in and puts it on the track. The answer takes one of three shapes: the new
// insert's record, a placeholder's record when nothing loaded and keepFlag is set, or an object
// with "creationError".
juce::var HostedPluginLoader::createInsert (te::Track& track, const juce::PluginDescription& description,
                                           const juce::String& pluginType, int slot, const juce::String& insertId,
                                           const juce::var& externalStateRef,
                                           const hydration::PreparedExternalPluginState* prepared,
                                           const juce::var& keep, bool keepFlag)
{
    auto outcome = instantiate (description, insertId, externalStateRef, prepared, track);

    if (outcome.loaded == nullptr)
    {
        if (keepFlag)
        {
            // A real load error outranks a skip, and a skip outranks an earlier failure. If one
            // format failed with an error and the next was blocked, the placeholder says
            // "failed_to_load" with that error, not "blocked".
            std::pair<juce::String, juce::String> why { "failed_to_load", {} };

            if (outcome.lastError.isNotEmpty())        why = { "failed_to_load", outcome.lastError };
            else if (outcome.skipReason.isNotEmpty())  why = { "blocked", outcome.skipReason };
            else if (outcome.failedEarlier)            why = { "failed_to_load", "failed to load earlier in this session" };

            return inserts.keepUnavailableInsert (track, slot, insertId, keep, externalStateRef, why.first, why.second);
        }

        const auto tried = outcome.attempts.isEmpty() ? juce::String ("No compatible scanned format is available.")
                                                      : outcome.attempts.joinIntoString ("; ");
        juce::Array<juce::var> attempts;
        for (const auto& attempt : outcome.attempts)
            attempts.add (attempt);

        auto* error = new juce::DynamicObject();
        // The text joins the attempts for reading, while "attempts" carries the same lines one by
        // one.
        error->setProperty ("creationError", "Could not load " + description.name + ". Tried " + tried);
        error->setProperty ("pluginName", description.name);
        error->setProperty ("requestedPluginId", pluginType);
        error->setProperty ("attempts", attempts);
        error->setProperty ("failureKind", "plugin");
        return juce::var (error);
    }

    const auto& loaded = outcome.loadedDescription;
    // Uses the description that loaded, which may be another format than the one requested; the
    // reply below does the same for type, path and ids.
    pinPluginModules (loaded);
    recordModulesOf (loaded);
    applyKeyInput (engine, *outcome.loaded, {});

    auto* placed = inserts.chains().placeInsert (track, outcome.loaded, slot, insertId);
    // The track takes no more than maxInsertsPerTrack inserts; beyond that nothing is placed and
    // the caller gets an error of kind "internal".
    if (placed == nullptr)
        return makeCreationError ("Track '" + track.getName() + "' already has the maximum of " + juce::String (maxInsertsPerTrack) + " inserts.", "internal");

    // A bulk edit keeps the graph from rebuilding: the plug-in is made ready now instead.
    if (auto* external = dynamic_cast<te::ExternalPlugin*> (placed); external != nullptr && external->getAudioPluginInstance() != nullptr)
        engine::bulkedit::initialiseDuringBulkEdit (engine, *placed);

    // A plug-in still being made keeps its pedal until it has loaded or been given up on.
    if (auto* external = dynamic_cast<te::ExternalPlugin*> (placed); external != nullptr && external->isInstanceCreationPending())
        pendingPlaceholders[getInsertId (*placed)] = { keepFlag ? keep : juce::var(), externalStateRef };
    else
        armDelayedPedalClearing (loaded);

    auto* reply = new juce::DynamicObject();
    reply->setProperty ("id", getInsertId (*placed));
    reply->setProperty ("trackId", engine.getRoutingTrackId (track).getLargeIntValue());
    reply->setProperty ("pluginType", loaded.createIdentifierString());
    reply->setProperty ("bypassed", ! placed->isEnabled());
    reply->setProperty ("slotIndex", slot);
    reply->setProperty ("isExternal", true);
    reply->setProperty ("pluginName", loaded.name);
    reply->setProperty ("manufacturer", loaded.manufacturerName);
    reply->setProperty ("format", loaded.pluginFormatName);
    reply->setProperty ("pluginId", loaded.createIdentifierString());
    reply->setProperty ("pluginPath", loaded.fileOrIdentifier);
    reply->setProperty ("pluginUniqueId", pluginUniqueIdText (loaded));
    reply->setProperty ("supportsKeyInput", pluginSupportsKeyInput (*placed));
    // An empty object rather than a missing property, so the record keeps its shape although no
    // parameter values are listed.
    reply->setProperty ("parameters", juce::var (new juce::DynamicObject()));
    return juce::var (reply);
}

//==============================================================================
std::pair<juce::String, juce::String> HostedPluginLoader::reasonForMissingPlugin (const juce::String& pluginType, const juce::var& request,
                                                                                  const juce::var& identity) const
{
    // The saved identity's path comes first, then the request's, then the type itself. Empty and
    // repeated texts are left out, and the first candidate that matches in a loop below decides.
    juce::StringArray candidates;
    for (const auto& candidate : { json::textOf (identity["pluginPath"]), json::textOf (request["pluginPath"]), pluginType })
        if (candidate.isNotEmpty())
            candidates.addIfNotAlreadyThere (candidate);

    // With no scanner there is neither a block list nor a scan result to ask, so the plug-in
    // simply counts as not installed.
    if (scanner == nullptr)
        return { "not_installed", {} };

    // A file the scans block says why, when it failed in more than one run and is still
    // the file that failed.
    const auto knownBad = scanner->getKnownBadFiles();
    for (const auto& candidate : candidates)
    {
        if (! knownBad.contains (candidate))
            continue;

        // The detail stays empty for a file that failed in one run only or has changed since; the
        // general text is used then.
        juce::String detail;
        if (const auto record = scanner->getFailureMemory().find (candidate);
            record != nullptr && record->failedRuns > 1 && record->stillMatchesFile())
            detail = pluginscan::describeSkipReason (record->reasonCode);

        return { "blocked", detail.isNotEmpty() ? detail : juce::String ("blocked by a scan") };
    }

    // A file whose scan failed in this run says what the scan found.
    const auto failedScans = pluginscan::scanFailureTexts (*scanner);
    for (const auto& candidate : candidates)
        if (failedScans.containsKey (candidate))
            return { "failed_to_load", failedScans[candidate] };

    // While a scan is running the plug-in may still turn up, so the reason leaves that open.
    return { scanner->isScanning() ? "not_scanned_yet" : "not_installed", {} };
}

// Tries to put the real plug-in in a placeholder's place, keeping slot, id and settings. It
// returns false when the id is not a placeholder on a track, when the plug-in cannot be found or
// may not be loaded, or when the swap fails. A reason newly found on the way is written into the
// placeholder.
bool InsertManager::activateUnavailableInsert (const juce::String& insertId, const hydration::PreparedExternalPluginState* prepared)
{
    auto* placeholder = dynamic_cast<UnavailableInsertPlugin*> (chains().findInsert (insertId));
    auto* track = placeholder != nullptr ? placeholder->getOwnerTrack() : nullptr;

    if (track == nullptr || json::textOf (placeholder->state[ids::ovUnavailableReason]) == "unsupported_by_this_version")
        return false;

    const auto identity = placeholder->getSavedInsert()["identity"];
    // The plug-in id is preferred; a record without one falls back to its type.
    auto requested = json::textOf (identity["pluginId"]);
    if (requested.isEmpty())
        requested = json::textOf (identity["pluginType"]);

    // The path and unique id help to find the right description when the id alone does not settle
    // it; empty ones are left out.
    auto* hints = new juce::DynamicObject();
    for (auto* key : { "pluginPath", "pluginUniqueId" })
        if (const auto text = json::textOf (identity[key]); text.isNotEmpty())
            hints->setProperty (key, text);

    const juce::var hintsVar (hints);
    const auto description = resolvePluginDescription (requested, hintsVar);

    // The null undo manager keeps these updates out of the undo history.
    auto setReason = [placeholder] (const juce::String& reason, const juce::String& detail)
    {
        placeholder->state.setProperty (ids::ovUnavailableReason, reason, nullptr);
        placeholder->state.setProperty (ids::ovUnavailableDetail, detail, nullptr);
    };

    if (! description.has_value())
    {
        const auto [reason, detail] = hostedPlugins().reasonForMissingPlugin (requested, hintsVar, identity);
        setReason (reason, detail);
        return false;
    }

    auto* scanner = hostedPlugins().scanner;
    const bool blocked = scanner != nullptr && scanner->isInstantiationBlocked (*description);
    const bool own = pluginscan::isOwnFxDesignerVst3 (*description);

    if (blocked || own)
    {
        setReason ("blocked", blocked ? scanner->getInstantiationBlockReason (*description) : juce::String ("not supported by Ostrevane Pro"));
        return false;
    }

    // Returns without touching the placeholder's reason, which stays as it was. createInsert would
    // only skip this plug-in again.
    if (hostedPlugins().failedPluginIdentifiers.contains (description->createIdentifierString()))
        return false;

    // The swap itself is done by replaceUnavailablePlaceholder, which reaches the insert manager
    // through these functions alone. They hold this and prepared as bare pointers, so ops must not
    // be kept beyond this call.
    PlaceholderActivationOps ops;
    ops.create = [this, requested, hintsVar, prepared] (const juce::String& trackId, int slot, const juce::String& id,
                                                         const juce::var& stateRef, const juce::var& keep)
    {
        return createInsert (trackId, requested, slot, id, stateRef, hintsVar, prepared, keep);
    };
    ops.restorePlaceholder = [this] (const juce::String& trackId, int slot, const juce::String& id, const juce::var& keep,
                                     const juce::var& stateRef, const juce::String& reason, const juce::String& detail)
    {
        // The track is looked up by its id again rather than captured; if it is gone, no
        // placeholder is put back.
        if (auto* t = engine.findTrackByRoutingId (trackId))
            keepUnavailableInsert (*t, slot, id, keep, stateRef, reason, detail);
    };
    ops.setBypass = [this] (const juce::String& id, bool bypassed) { setBypass (id, bypassed); };
    ops.setAutomationEnabledParams = [this] (const juce::String& id, const juce::var& list) { setAutomationEnabledParams (id, list); };
    ops.setParameter = [this] (const juce::String& id, const juce::String& name, const juce::var& value) { setParameter (id, name, value); };
    ops.finish = [this] (const juce::String& id) { engine.reapplyInsertAutomationLanes (id); };

    const auto result = replaceUnavailablePlaceholder (*placeholder, engine.getRoutingTrackId (*track), insertId, ops);

    if (result)
        std::cout << "[InsertManager] Activated " << description->name << " in place, appId=" << insertId << std::endl;

    return result;
}

//==============================================================================
void InsertManager::getAllInsertsWithExternalState (juce::var& result, std::vector<CapturedExternalState>& captures, bool captureAll)
{
    result = getAllInserts();

    auto* edit = engine.getEdit();
    if (edit == nullptr)
        return;

    for (auto* track : getInsertTracks (*edit))
    {
        for (auto* plugin : track->getPluginList())
        {
            if (dynamic_cast<te::ExternalPlugin*> (plugin) == nullptr || ! isInsertPlugin (*plugin))
                continue;

            const auto id = getInsertId (*plugin);

            if (! captureAll)
            {
                const bool editorOpen = isEditorWindowOpen != nullptr && isEditorWindowOpen (id);

                // An insert with its editor open is captured even when a stored reference is at
                // hand; a void reference means there is no clean stored state to point to.
                if (const auto persisted = pluginState().persistedRefIfClean (id); ! editorOpen && ! persisted.isVoid())
                {
                    setExternalStateRefInResult (result, id, persisted);
                    continue;
                }
            }

            pluginState().capture (*plugin, id, captures);
        }
    }
}

// The same for a single insert, but without the shortcut: a hosted plug-in is captured even if its
// stored state is clean. For other inserts captures is left as it was.
void InsertManager::getInsertWithExternalState (const juce::String& insertId, juce::var& result, std::vector<CapturedExternalState>& captures)
{
    result = getInsertById (insertId);

    if (auto* plugin = findInsert (insertId); plugin != nullptr && dynamic_cast<te::ExternalPlugin*> (plugin) != nullptr)
        pluginState().capture (*plugin, insertId, captures);
}

// Belongs after the captured states were written, when result carries their references; the
// captures tell which state each reference stands for.
void InsertManager::recordPersistedStates (const juce::var& result, const std::vector<CapturedExternalState>& captures)   { pluginState().recordPersisted (result, captures); }
void InsertManager::recordFailedPersistence (const std::vector<CapturedExternalState>& captures)                          { pluginState().recordFailed (captures); }

} // namespace ostrevane::inserts

//==============================================================================
namespace ostrevane::inserts
{

juce::var InsertManager::getAvailablePlugins() const
{
    CatalogFilters filters;
    filters.inStandardFolder = standardFolders();

    auto* scanner = hostedPlugins().scanner;
    std::set<juce::String> failed;
    // The identifiers are copied into a set, so the filter looks each one up quickly and does not
    // depend on the list afterwards.
    for (const auto& id : hostedPlugins().failedPluginIdentifiers)
        failed.insert (id);

    // Leaves out what instantiate would skip for the same causes, so that the catalogue does not
    // offer plug-ins that cannot be loaded now.
    filters.exclude = [scanner, failed] (const juce::PluginDescription& d)
    {
        return pluginscan::isOwnFxDesignerVst3 (d) || failed.count (d.createIdentifierString()) > 0
                || (scanner != nullptr && scanner->isInstantiationBlocked (d));
    };

    // A snapshot: a scan that changes the map meanwhile does not change this build.
    auto map = scanner != nullptr ? scanner->getCompatibilitySnapshot() : nullptr;
    // The pointer returned leads into the snapshot the lambda holds, so it must not be used after
    // the filter is gone. Null means that nothing is known about the plug-in.
    filters.compatibility = [map] (const juce::PluginDescription& d) -> const juce::StringArray*
    {
        if (map == nullptr)
            return nullptr;

        auto found = map->find (d.fileOrIdentifier);
        // An entry may be stored under the bundle's root instead of the file inside it, so the
        // root is tried when the exact path has none.
        if (found == map->end())
            if (const auto root = pluginBundleRoot (d.fileOrIdentifier); root.isNotEmpty())
                found = map->find (root);

        // An empty list is treated like a missing entry.
        return found != map->end() && ! found->second.isEmpty() ? &found->second : nullptr;
    };

    return buildPluginCatalog (hostedPlugins().getKnownPluginTypes(), filters);
}

} // namespace ostrevane::inserts
