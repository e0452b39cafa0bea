#pragma once

#include "engine/SessionHydration.h"

#include "te/plugins/Plugin.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <functional>
#include <optional>

namespace te { class Edit; class Track; }

namespace ostrevane
{

class EngineManager;

/** The user inserts on the audio tracks and the master track: creating them (also as
    unavailable placeholders that keep their place and description), finding them by
    their app-level id (`ovAppInsertId`), changing their parameters, bypass and key
    input, and the plug-in state sidecars a session keeps beside its file.

    The program's own processor types are created through the engine's type registry.
    A plug-in type the registry does not know becomes a placeholder when the caller
    asks to keep it, and is refused otherwise. Message thread only, except
    loadExternalPluginStateSidecar. */
class InsertManager
{
public:
    explicit InsertManager (EngineManager&);
    ~InsertManager();

    //==============================================================================
    /** Creates an insert on a track ("999" is the master). Answers its record ("id",
        "trackId", "pluginType", "bypassed", "slotIndex", and "unavailable" {"reason",
        "detail"} for a placeholder), or {"creationError", "failureKind"} without "id". */
    juce::var createInsert (const juce::String& trackId, const juce::String& pluginType, int slotIndex,
                            const juce::String& insertId, const juce::var& externalStateRef,
                            const juce::var& pluginRequest, const hydration::PreparedExternalPluginState* prepared,
                            const juce::var& savedInsert);

    /** The scanned plug-in a request names ("pluginPath" or "pluginUniqueId"); empty when
        none matches. The program's own types are never scanned plug-ins. */
    std::optional<juce::PluginDescription> resolvePluginDescription (const juce::String& pluginType, const juce::var& request) const;

    te::Plugin* findInsert (const juce::String& insertId) const;
    te::Track* findTrackOfInsert (const juce::String& insertId) const;

    juce::var setAutomationEnabledParams (const juce::String& insertId, const juce::var& parameterIds);
    juce::var setParameter (const juce::String& insertId, const juce::String& parameterId, const juce::var& value);
    juce::var setBypass (const juce::String& insertId, bool bypassed);

    /** Every user insert's record, track by track; normalises each track's slot indexes first. */
    juce::var getAllInserts();

    /** Replaces a placeholder by its real plug-in when that can now be created; false
        when no insert has the id, it is not a placeholder, it is marked
        "unsupported_by_this_version", or its plug-in still cannot be created (the
        placeholder's reason is then brought up to date). */
    bool activateUnavailableInsert (const juce::String& insertId, const hydration::PreparedExternalPluginState* prepared);

    /** External plug-ins whose processor is still being created asynchronously. */
    int countPendingExternalPluginLoads() const noexcept   { return pendingExternalLoads; }
    void noteExternalPluginLoadStarted() noexcept          { ++pendingExternalLoads; }
    void noteExternalPluginLoadFinished() noexcept         { pendingExternalLoads = juce::jmax (0, pendingExternalLoads - 1); }

    /** While a call into a hosted plug-in's editor is in progress, keeps fn to run once
        that call returns and answers true; otherwise drops it and answers false. */
    bool deferWhileExternalEditorCall (std::function<void()> fn);
    void beginExternalEditorCall() noexcept                { ++editorCallDepth; }
    void endExternalEditorCall();
    bool isInExternalEditorCall() const noexcept           { return editorCallDepth > 0; }

    /** The session file path last given by "session.setProjectPath"; empty when none. */
    juce::String projectPath;

    /** The Edit's project item id of the finalized session; -1 when none. */
    void setSessionEditId (juce::int64 id) noexcept        { sessionEditId = id; }
    juce::int64 getSessionEditId() const noexcept          { return sessionEditId; }

    /** Forgets what belongs to the session that is being replaced. */
    void resetSessionRecords();

private:
    EngineManager& engine;
    int pendingExternalLoads = 0;
    int editorCallDepth = 0;
    std::vector<std::function<void()>> deferredUntilEditorReturns;
    juce::int64 sessionEditId = -1;

    juce::var recordFor (te::Plugin&, te::Track&) const;
    te::Track* findTrack (const juce::String& trackId) const;
    juce::String uniqueInsertId (const juce::String& requested) const;

    JUCE_DECLARE_NON_COPYABLE (InsertManager)
};

//==============================================================================
/** The track ids an insert's key input names: removes the plug-in's side-chain source,
    then, for {"kind": "track", "trackId"} of an existing track, sets it to that track. */
void applyKeyInput (EngineManager&, te::Plugin&, const juce::var& keyInput);

/** `ovAppInsertId`, or the plug-in's edit item id when it has none. */
juce::String getInsertId (const te::Plugin&);

/** The tracks that carry inserts: all audio tracks in edit order, then the master. */
juce::Array<te::Track*> getInsertTracks (const te::Edit&);

/** A sidecar's bytes, read only when the reference ({"path", "size", "sha256"}) names a
    file inside projectFolder that is not a folder and has that size and SHA-256 (lower-
    case hex). Any thread. */
std::optional<juce::MemoryBlock> loadExternalPluginStateSidecar (const juce::String& projectFolder, const juce::var& reference);

/** Copies the sidecar files the references name (an array of references, or an object
    whose values are references) from one session folder to the other, each verified by
    its SHA-256 first; a reference may only name a file inside both folders. False with
    the reason in error on the first problem. Any thread. */
bool copyExternalPluginStateSidecars (const juce::String& sourceRoot, const juce::String& destinationRoot,
                                      const juce::var& references, juce::String& error);

} // namespace ostrevane
