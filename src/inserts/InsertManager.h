#pragma once

#include "engine/SessionHydration.h"
#include "inserts/ExternalStateSidecars.h"
#include "platform/window/InAppOverlay.h"

#include "te/plugins/Plugin.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <functional>
#include <memory>
#include <optional>
#include <set>

namespace te { class Edit; class Track; }

namespace ostrevane::pluginscan { class PluginScanner; }
namespace ostrevane::processors { class UnavailableInsertPlugin; }

namespace ostrevane::engine { class EngineManager; }

namespace ostrevane::inserts
{

class EditorCrashList;
class HostedPluginLoader;
class HostedPluginState;
class InsertChains;
class InsertEditorWindows;
class PluginEditorChangeWatch;
struct PluginEditorChangeWatchReading;

/** The user inserts of the audio tracks and the master track.

    An insert is a plug-in of a track's chain whose type is not one of the engine's or
    the mixer's own (`isInsertPlugin`). Each carries its app-level id (`ovAppInsertId`,
    the decimal Edit item id when none was given) and its slot (`ovSlotIndex`, 0..19;
    at most 20 inserts per track). Listing renumbers each track's slots so that they are
    unique, in chain order; an insert never goes in front of the track's aux returns.

    Built-in processors are created by type string through the Edit's plug-in cache. A
    type nobody can create becomes an unavailable placeholder when the caller asks to
    keep it (a saved built-in of an unknown type, or a hosted plug-in that is missing),
    which keeps its slot, identity and saved values; otherwise it is refused with a
    creation error {"creationError", "failureKind"}.

    Operations answer the insert record (`insertToJson`) of the insert they changed, or
    void for "no result" (the bridge turns that into its not-found answer); refusals
    with a text for the page go to the optional error text. Message thread only, except
    the dirty set and loadExternalPluginStateSidecar.

    The jobs are its collaborators' (each in a header of its own):
    - InsertChains: which insert an id names (an index of the Edit), which track a
      request names, and placing an insert in a chain;
    - HostedPluginLoader: making hosted plug-ins (formats, versions, the instantiate
      pedal, failures, creations that settle later);
    - HostedPluginState: the hosted plug-ins' dirty marks, persisted references and
      captured states between saves;
    - InsertEditorWindows: the floating editor windows, their probes, watches, gesture
      relays and the editor crash list.
    Schemas, note names and note preview are in files of their own (ParameterSchema.cpp,
    ProcessorRefresh.cpp, NotePreview.cpp) on the operations named here.
*/
class InsertManager
{
public:
    explicit InsertManager (engine::EngineManager&);
    ~InsertManager();

    engine::EngineManager& getEngine() noexcept                    { return engine; }
    InsertChains& chains() const noexcept                  { return *insertChains; }
    HostedPluginLoader& hostedPlugins() const noexcept     { return *pluginLoader; }
    HostedPluginState& pluginState() const noexcept        { return *hostedState; }
    InsertEditorWindows& editorWindows() const noexcept    { return *editors; }

    //==============================================================================
    /** Creates an insert on a track ("999" is the master); slotIndex < 0 asks for the
        next free slot; an empty insertId uses the Edit item id. keepWhenUnavailable is
        the saved identity (with "parameters" and "automationEnabledParams"): with
        "isExternal" true a missing plug-in is kept as a placeholder, with "isExternal"
        false an unknown built-in type is. */
    juce::var createInsert (const juce::String& trackId, const juce::String& pluginType, int slotIndex,
                            const juce::String& insertId, const juce::var& externalStateRef,
                            const juce::var& resolveHints, const hydration::PreparedExternalPluginState* prepared,
                            const juce::var& keepWhenUnavailable);

    /** Places a placeholder that keeps the saved insert in its slot; answers its record
        or a creation error. */
    juce::var keepUnavailableInsert (te::Track&, int slotIndex, const juce::String& insertId, const juce::var& keep,
                                     const juce::var& externalStateRef, const juce::String& reason, const juce::String& detail);

    struct UnavailableInsertInfo
    {
        juce::String insertId, reason, pluginType, pluginPath, pluginUniqueId;
    };

    /** Every placeholder, audio tracks first, then the master. */
    std::vector<UnavailableInsertInfo> listUnavailableInserts() const;

    /** Replaces a placeholder by its real plug-in once that can be loaded; brings its
        reason up to date when it still cannot. */
    bool activateUnavailableInsert (const juce::String& insertId, const hydration::PreparedExternalPluginState* prepared);

    /** The scanned plug-in a request names; none for the program's own types. */
    std::optional<juce::PluginDescription> resolvePluginDescription (const juce::String& pluginId, const juce::var& hints) const;

    //==============================================================================
    // Hosted plug-ins.

    /** The scanner whose crash blocks guard hosted creations; null: nothing is blocked. */
    void setPluginScanner (pluginscan::PluginScanner*) noexcept;

    /** A versioned ".vst3" bundle ("Name 1.2.vst3") of which a later minor version of the
        same major one is known. */
    bool hasNewerInstalledVersion (const juce::PluginDescription&) const;

    /** Captures, writes back and verifies the state of each Audio Unit named (at most
        32 distinct ids); one {"insertId", "success", ["error"]} per id. */
    juce::var refreshExternalPluginProcessors (const juce::var& insertIds);

    /** The loaded hosted insert's plug-in description as XML text; empty for a built-in
        or unknown insert. */
    juce::String getPluginDescriptionXml (const juce::String& insertId) const;

    /** {"insertId", "category", "isInstrument", "notes": [{"note", "name"}]} of a loaded
        hosted insert: the names it gives to MIDI notes 0..127 on channel 1; void for a
        built-in, unknown or unloaded insert. */
    juce::var getNoteNames (const juce::String& insertId) const;

    /** One page of the automatable parameters' descriptors of a loaded hosted insert,
        narrowed by the id list and the query, with the revision of the whole schema;
        void for a built-in, unknown or unloaded insert. */
    juce::var getParameterSchema (const juce::String& insertId, const juce::String& query, const juce::StringArray& parameterIds,
                                  int offset, int limit, bool includePluginIdentity) const;

    /** Asks a loaded plug-in for a MIDI note's name; none when it gives none. The
        framework has no such question: by default a VST3 plug-in is asked through its
        unit information (vst3NoteName), and other formats name none. */
    std::function<std::optional<juce::String> (juce::AudioPluginInstance&, int note)> noteNameSource;

    /** The catalogue rows of everything that can go into a slot: the built-in
        processors, then the known hosted plug-ins that may be offered. */
    juce::var getAvailablePlugins() const;

    /** Plug-ins whose editor took a run down; loaded (and the last run's pedal promoted)
        when the manager is made. */
    EditorCrashList& getEditorCrashList() noexcept;

    /** The project file path whose folder holds the sidecars (a copy). */
    juce::String getActiveProjectPath() const              { return projectPath; }

    //==============================================================================
    /** The first insert with this id, audio tracks in Edit order, then the master. */
    te::Plugin* findInsert (const juce::String& insertId) const;

    juce::var getAllInserts();
    juce::var getInsertById (const juce::String& insertId);

    bool deleteInsert (const juce::String& insertId);

    juce::var setParameter (const juce::String& insertId, const juce::String& parameterId, const juce::var& value);
    juce::var setBypass (const juce::String& insertId, bool bypassed);
    juce::var setAutomationEnabledParams (const juce::String& insertId, const juce::var& parameterIds);
    juce::var moveInsert (const juce::String& insertId, int newSlotIndex, juce::String* error);
    juce::var transferInsert (const juce::String& insertId, const juce::String& newTrackId, int newSlotIndex, juce::String* error);
    juce::var setKeyInput (const juce::String& insertId, const juce::var& keyInput, juce::String* error);

    /** The FX Designer insert's chain and conversation. Another insert, or none: an
        empty array for the getters, {"ok": false, "error": "FX Designer insert not
        found"} for the chain and false for the conversation. A refused chain answers
        {"ok": false, "error": <text>} and leaves the stored one unchanged. */
    juce::var getFxDesignerChain (const juce::String& insertId);
    juce::var setFxDesignerChain (const juce::String& insertId, const juce::var& chain);
    juce::var getFxDesignerChat (const juce::String& insertId);
    bool setFxDesignerChat (const juce::String& insertId, const juce::var& messages);

    /** True while the host itself writes parameter values, so that editors can tell
        their own edits apart. */
    int hostSetDepth = 0;

    //==============================================================================
    /** Notes that the insert's plug-in state must be captured again. Any thread. */
    void markInsertStateDirty (const juce::String& insertId);

    /** The insert list with the hosted plug-ins' states captured: all of them, or only
        those that are dirty, have an open editor or were never persisted (the others get
        their last persisted reference). Message thread. */
    void getAllInsertsWithExternalState (juce::var& result, std::vector<CapturedExternalState>& captures, bool captureAll);

    /** The same for one insert; void result when there is none. */
    void getInsertWithExternalState (const juce::String& insertId, juce::var& result, std::vector<CapturedExternalState>& captures);

    /** After the captures were persisted: remember each reference and clear each dirty
        mark unless the insert was marked again after its capture. Any thread. */
    void recordPersistedStates (const juce::var& result, const std::vector<CapturedExternalState>& captures);

    /** After persisting failed: the captured inserts are dirty and uncached again. */
    void recordFailedPersistence (const std::vector<CapturedExternalState>& captures);

    /** Whether an editor window is open for the insert (a dirty-scope save captures it). */
    std::function<bool (const juce::String&)> isEditorWindowOpen;

    /** While a call into a hosted plug-in's editor is in progress, keeps fn to run once
        that call returns and answers true; otherwise answers false and does nothing. */
    bool deferWhileExternalEditorCall (std::function<void()> fn);
    void endExternalEditorCall();
    bool isInExternalEditorCall() const noexcept;

    //==============================================================================
    // Editor windows: one floating window per insert id.
    class PluginEditorWindow;
    struct EditorStateProbe;
    struct EditorWindowHost;

    /** Until a host is set no window can be opened. */
    void setEditorWindowHost (EditorWindowHost);

    /** Opens the insert's window, or brings the open one forward; false for an unknown
        insert, a placeholder, or before a host is set. */
    bool openInsertEditor (const juce::String& insertId);

    /** Closes and destroys the insert's window and what its editor registered. */
    void closeEditorWindow (const juce::String& insertId);
    void closeEditorWindowIfCurrent (const juce::String& insertId, PluginEditorWindow* window);
    void closeAllEditorWindows();

    /** Closes the windows of the track's inserts and of inserts that no longer exist. */
    void closeEditorsForTrack (const juce::String& trackId);

    /** The main page's in-app overlays, handed to every window (and to new ones). */
    void setInAppOverlays (std::vector<platform::InAppOverlay> overlays);

    /** A "pluginWindow." request of a window page (sender: its insert id; empty for
        another page); false: not for an open window, or unknown. */
    bool handlePluginWindowCommand (const juce::String& senderInsertId, const juce::String& method, const juce::var& params);

    PluginEditorWindow* findEditorWindow (const juce::String& insertId) const;
    std::vector<juce::String> getEditorWindowIds() const;

    /** The editor windows' change watch, state reading, heartbeat check and host changes
        (InsertEditorWindows says what each does). */
    PluginEditorChangeWatch& getChangeWatch() noexcept;
    PluginEditorChangeWatchReading readPluginState (const juce::String& insertId) const;
    bool checkPluginEditorChanges (double nowMs);
    void runHostChange (const std::function<void()>& change);

    /** Hosted inserts whose processor is still being created asynchronously. */
    int countPendingExternalPluginLoads() const;

    /** Runs fn once the insert's plug-in, still being made, has loaded or stands as a
        placeholder (ended: true), or when it went first (false); at once with true when
        nothing is being made for it. */
    void whenInsertLoaded (const juce::String& insertId, std::function<void (bool ended)> fn);

    /** Told when a creation that outlived its request has settled; set by the main window. */
    std::function<void()> pendingInsertSettled;

    //==============================================================================
    // Note preview and the on-screen keyboard (NotePreview.cpp).

    /** A note-on now on the track's built-in instruments and a note-off on the same
        instruments (those still there) after max(durationMs, 1) ms. An unknown track
        plays and schedules nothing. */
    void previewMidiNote (const juce::String& trackId, int note, int velocity, int durationMs);

    /** The on-screen keyboard, forwarded to the engine's live MIDI. */
    void virtualNoteOn (int note, int velocity);
    void virtualNoteOff (int note);
    void virtualAllNotesOff();

    /** Sends "insertAutomationRequest" to the page; set by the main window. */
    std::function<void (const juce::var&)> automationRequestSink;

    /** Forwards "pluginWindowKey" to the page; set by the main window. */
    std::function<void (const juce::var&)> pluginWindowKeySink;

    /** The session file path last given by "session.setProjectPath"; empty when none. */
    juce::String projectPath;

    /** The Edit's project item id of the finalized session; -1 when none. */
    void setSessionEditId (juce::int64 id) noexcept        { sessionEditId = id; }
    juce::int64 getSessionEditId() const noexcept          { return sessionEditId; }

    /** Forgets what belongs to the session that is being replaced. */
    void resetSessionRecords();

private:
    engine::EngineManager& engine;
    std::shared_ptr<bool> alive = std::make_shared<bool> (true);
    juce::int64 sessionEditId = -1;

    // Made in this order, destroyed in the reverse: the editors go first, while the
    // chains they look inserts up in still stand.
    std::unique_ptr<InsertChains> insertChains;
    std::unique_ptr<HostedPluginState> hostedState;
    std::unique_ptr<HostedPluginLoader> pluginLoader;
    std::unique_ptr<InsertEditorWindows> editors;

    JUCE_DECLARE_NON_COPYABLE (InsertManager)
};

//==============================================================================
inline constexpr int maxInsertsPerTrack = 20;
inline constexpr int maxInsertSlot = 19;

/** False for the engine's and the mixer's own plug-ins (volume, level, sends and
    returns, channel pan, loudness tap...). */
bool isInsertPlugin (const te::Plugin&);

/** `ovAppInsertId`; when empty, the decimal Edit item id, which is then stored. */
juce::String getInsertId (const te::Plugin&);

/** All audio tracks in Edit order, then the master. */
juce::Array<te::Track*> getInsertTracks (const te::Edit&);

int countTrackInserts (te::Track&);

/** Makes the track's stored slots unique in chain order (see the class comment). */
void normaliseInsertSlots (te::Track&);

/** The chain position for an insert of that slot: after the last insert with a lower
    stored slot, else at the first insert, never in front of an aux return. */
int insertIndexForSlot (te::Track&, int slotIndex, const te::Plugin* exclude);

/** Moves an insert to another slot of its track, renumbering those in between. */
bool moveInsertToSlot (te::Track&, te::Plugin&, int slotIndex);

/** The insert record of an insert listed under track. */
juce::var insertToJson (engine::EngineManager&, te::Plugin&, te::Track&);

juce::var makeCreationError (const juce::String& message, const juce::String& kind);
juce::var makeKeyInputRecord (const juce::String& appTrackId);
juce::var makeUnavailableInsertError (const processors::UnavailableInsertPlugin&, const juce::String& what);

/** A hosted plug-in's description name, else the plug-in's own name. */
juce::String getPluginDisplayName (te::Plugin&);

/** Whether the insert can take a key input: on an audio track (not the master), a
    built-in that declared "externalKey" or a loaded hosted plug-in, side-chainable. */
bool pluginSupportsKeyInput (te::Plugin&);

struct KeyInputCheck
{
    bool refused = false;
    juce::String message;
};

/** Checks a key source (app track id; empty = none) for the insert, with the texts
    the page shows. */
KeyInputCheck validateKeyInput (engine::EngineManager&, te::Plugin&, const juce::String& sourceTrackId);

/** Clears the insert's key input, then sets {"kind": "track", "trackId"} when it is
    valid; refusals are dropped silently. */
void applyKeyInput (engine::EngineManager&, te::Plugin&, const juce::var& keyInput);

} // namespace ostrevane::inserts
