#pragma once

#include <juce_data_structures/juce_data_structures.h>

#include <functional>
#include <memory>
#include <optional>

namespace ostrevane::engine { class EngineManager; }

namespace ostrevane
{

/** Opening a session from the page's session document: the pieces of the work that do
    not need the main window. The first stage (tempo, tracks, buses, routing, arming,
    transport) runs in slices of bounded work, one per message-loop turn; the inserts
    follow one per turn through a SteppedRestore driven by the main window. */
namespace hydration
{

/** One insert's external plug-in state, read and verified off the message thread and
    handed to the insert manager with the insert to create. */
struct PreparedExternalPluginState
{
    juce::String projectFolder;               ///< the folder part of the project path; empty without one
    std::optional<juce::ValueTree> state;     ///< the plug-in state tree, when the sidecar was sound
};

/** {"pluginPath", "pluginUniqueId", "preferInstrument"}, each only when the entry has it;
    void when the entry is not an object. */
juce::var pluginRequestFromInsertEntry (const juce::var& entry);

/** The placeholder description: "keepWhenUnavailable"'s members, then "parameters", then
    "automationEnabledParams" when it is an array. Void without "keepWhenUnavailable". */
juce::var savedInsertFromEntry (const juce::var& entry);

/** "pluginName", else "pluginType". */
juce::String insertDisplayName (const juce::var& entry);

/** The folder part of a project path: everything before its last separator ('\\' or
    '/'); a separator at the very start gives that separator alone; a path without one
    is taken whole. */
juce::String projectFolderOf (const juce::String& projectPath);

/** Reads a sidecar's bytes as a value tree (the framework's binary format); empty when
    the bytes hold no valid tree. */
std::optional<juce::ValueTree> readStateTree (const juce::MemoryBlock& bytes);

//==============================================================================
/** One "hydrationProgress" event. */
struct Progress
{
    juce::String phase;
    int current = 0, total = 0;
    juce::String pluginName;
    int paintToken = 0;
    bool namesPlugin = false;
};

/** The event's data, keys in the page's order. */
juce::var makeProgressEvent (const Progress&, int hydrationGeneration);

/** Tracks, buses and inserts that could not be created, in the order they failed. */
struct FailureLog
{
    int count = 0;
    juce::StringArray details;

    void add (const juce::String& detail)   { ++count; details.add (detail); }
};

/** {"success", "hydrationGeneration", "failures", "failureDetails"}: the last two only
    when something failed. */
juce::var makeHydrationResult (int hydrationGeneration, const FailureLog&);

/** A creation answer that is not an object or carries "error" is a failure. */
bool isCreationFailure (const juce::var& result);

//==============================================================================
/** What the first stage needs beside the engine manager. Operations of services that
    are not connected are left empty and their step is skipped. */
struct FirstStageHooks
{
    std::function<juce::var (const juce::String& name, const juce::String& id, int channelCount)> createBus;
    std::function<juce::var (const juce::String& trackId, const juce::var& lane)> setAutomationLane;
    /** Answers one failure detail per routing it refused. */
    std::function<juce::StringArray (const juce::var& tracks)> applyDocumentRoutings;
    std::function<void (const juce::var& tracks)> applyDocumentArming;

    std::function<void (const Progress&)> progress;
    /** A finished phase: its name (without the "native " prefix) and milliseconds. */
    std::function<void (const juce::String& phase, double ms)> recordPhase;
    std::function<void (const juce::String& key, const juce::var& value)> setContext;
    std::function<double()> now;
};

/** Applies every non-master entry's "inputRouting" (when an object) and "outputRouting"
    (when an object or missing: a missing one resets the output) inside one routing
    batch, so outputs and inputs are worked out once, after every track exists. */
juce::StringArray applyDocumentRoutings (engine::EngineManager&, const juce::var& tracks);

/** Arms the non-master entries whose "armed" is true; a refusal is logged
    ("[session.hydrate] '<id>' opens unarmed: <message>") and the track stays unarmed. */
void applyDocumentArming (engine::EngineManager&, const juce::var& tracks);

/** The hooks of the engine manager's own bus, lane, routing and arming operations. */
void connectEngineHooks (FirstStageHooks&, engine::EngineManager&);

/** Deletes every track of the current edit except the master (a fresh edit already
    holds some). */
void deleteEditTracks (engine::EngineManager&);

/** Rebuilds tempo, tracks with their mixer settings and lanes, buses, routings, arm
    states and the transport from the document into the current edit. Never fails as
    a whole: tracks and buses that cannot be created are added to failures. */
void restoreFirstStage (engine::EngineManager&, const juce::var& document, const FirstStageHooks&, FailureLog& failures);

/** The same restore in slices, so that a large document never holds the message thread
    for long: each step() does the next items, in the document's order, until about
    `budget` units of work are done, and the caller gives the thread back between steps.

    A unit is one point of a lane; a lane costs its points plus one, and a track or bus
    entry, the routing and arming of each entry and the tempo and transport cost a fixed
    weight each. A single item larger than the budget (a lane of very many points, the
    routing of every track at once) is done whole, in a step of its own.

    Holds the document, the hooks and failures (which must outlive it) between steps;
    nothing of the Edit is held across steps. Message thread. */
class FirstStage
{
public:
    FirstStage (engine::EngineManager&, juce::var document, FirstStageHooks, FailureLog& failures);
    ~FirstStage();

    /** Answers true once the whole stage is done (and from then on does nothing). */
    bool step (int budget);

    bool isDone() const noexcept;

    /** The units the last step did. */
    int getLastStepWork() const noexcept        { return lastStepWork; }

    /** What a track or bus entry, and a track entry's routing or arming, weighs against
        the points of a lane: making a track costs about as much as writing this many
        points. */
    static constexpr int entryWeight = 32;

    /** The budget of one message-loop turn of a hydration: a few milliseconds of points,
        so that the page keeps painting while a large session opens. */
    static constexpr int turnWork = 4096;

private:
    struct State;
    std::unique_ptr<State> state;
    int lastStepWork = 0;

    JUCE_DECLARE_NON_COPYABLE (FirstStage)
};

} // namespace hydration
} // namespace ostrevane
