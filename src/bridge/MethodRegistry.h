#pragma once

#include "bridge/CommandChain.h"

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

/** The registry of bridge methods: one row per method, kept by the family file that
    serves it, and the ordered chain of families the synchronous dispatcher walks.

    A row says everything the bridge entry needs to know about a method: its handler,
    where its work runs, which secondary windows may call it, how its answer travels,
    whether it waits for a native plug-in editor call to end, and whether its request
    may arrive as a request file. The window gates, the lane table, the long-command
    dispatcher, the result routing and the chain all read these rows; no other list of
    method names exists.

    A row without a handler declares a method whose service this build does not have:
    its gates, lane and answer rules already hold, and the chain answers it as it
    answers an unknown verb of its family (a long command answers that its service is
    not available).

    The tables are constant and built before first use: every lookup is thread-safe.
*/
namespace ostrevane::bridge
{

struct CommandServices;

/** One request as the handlers see it. */
struct CommandCall
{
    const juce::String& method;
    const juce::var& params;
    const juce::String& origin;
};

/** Answers one request (message thread, or the row's lane for lane rows). */
using CommandHandler = juce::var (*) (CommandServices&, const CommandCall&);

/** Starts a long command; its answer reaches reply exactly once, now or later. */
using LongCommandReply = std::function<void (const juce::var&)>;
using LongCommandHandler = void (*) (CommandServices&, const CommandCall&, LongCommandReply reply);

/** Where a method's work runs. */
enum class RunsOn
{
    messageThread,   ///< answered at once by the synchronous dispatcher
    laneJob,         ///< the bridge entry runs the handler on the row's worker lane
    callback,        ///< long command answered by a device action, render or measurement
    dialog,          ///< long command answered when its file dialog closes
    workerJob,       ///< long command that puts its own job on the row's lane or pool
    hydration        ///< long command answered when the session hydration ends
};

/** Where a row runs and, for lane rows and worker jobs, on which lane or pool:
    "localIo", "network", "longJobs", "analysis" or "tempo". */
struct Place
{
    RunsOn runs = RunsOn::messageThread;
    const char* lane = "";
};

inline constexpr Place onMessageThread {};
constexpr Place onLane (const char* lane)                          { return { RunsOn::laneJob, lane }; }
constexpr Place asLongCommand (RunsOn runs, const char* lane = "")   { return { runs, lane }; }

/** What else a row says about its method; combine with |. */
enum Trait : std::uint32_t
{
    fromMidiEditorWindow  = 1u << 0,   ///< the MIDI editor window may call it
    fromMidiToolWindow    = 1u << 1,   ///< a MIDI tool window may call it
    fromAutomationWindow  = 1u << 2,   ///< the Automation window may call it
    fromPluginWindow      = 1u << 3,   ///< a plug-in editor window may call it
    answersBySnapshot     = 1u << 4,   ///< every answer travels as a snapshot reference
    waitsForEditorCall    = 1u << 5,   ///< deferred while a native plug-in editor call is on the stack
    trackBound            = 1u << 6,   ///< from a MIDI window, its "trackId" must be one the MIDI editor window shows
    fromRequestFile       = 1u << 7,   ///< its request may arrive as a request file
    passive               = 1u << 8,   ///< reads or records without changing the session: a bulk edit goes on
    longWithExternalState = 1u << 9,   ///< a long command only when params has "includeExternalState" true
    readsFileOnLane       = 1u << 10,  ///< with "resourceFile" in params it first reads that file on its lane
    largeRequest          = 1u << 11,  ///< its request may exceed the inline limit when the text names it first
    ownInsertBound        = 1u << 12   ///< from a plug-in window, its "insertId" must be that window's own insert
};

using Traits = std::uint32_t;

/** One method. */
struct MethodRow
{
    const char* name;
    CommandHandler handler = nullptr;          ///< null: the family answers it (see above)
    Place place = onMessageThread;
    Traits traits = 0;
    LongCommandHandler longHandler = nullptr;  ///< for long commands; null: "not available in this build"

    bool has (Traits t) const noexcept         { return (traits & t) == t; }
    bool isLongCommand() const noexcept        { return place.runs != RunsOn::messageThread && place.runs != RunsOn::laneJob; }

    /** Whether the synchronous dispatcher can reach it: message-thread and lane rows,
        and long commands that also answer a direct dispatch. */
    bool reachesChain() const noexcept         { return ! isLongCommand() || handler != nullptr; }
};

/** A prefix a family takes, and the traits of its verbs that have no row. */
struct VerbPrefix
{
    const char* text;
    Traits unknownVerbs = 0;
};

/** One family of the chain. A family with prefixes takes every method under them (its
    unknown verbs answer "error: unknown <group> method: <method>", or the general text
    without a group); a family without prefixes takes exactly the names of its rows
    that reach the chain. */
struct CommandFamilyTable
{
    CommandFamily family;
    std::vector<VerbPrefix> prefixes;
    const char* unknownGroup = nullptr;

    /** Answers every verb that no row serves (the secondary windows' families). */
    CommandHandler fallback = nullptr;

    /** A verb it does not answer goes on down the chain (the instruments family). */
    bool continuesWhenUnanswered = false;

    /** The row tables, one per file that serves part of the family. */
    std::vector<std::span<const MethodRow>> parts;
};

//==============================================================================
/** The families in the order the chain tests them. */
const std::vector<const CommandFamilyTable*>& commandChain();

/** The row of a method (exact, case-sensitive name), or null. */
const MethodRow* findMethodRow (const juce::String& method);

/** The family a row belongs to; null for a name without a row. */
const CommandFamilyTable* findFamilyOfMethod (const juce::String& method);

/** The row of a method when it belongs to the family, else null. */
const MethodRow* findMethodRowIn (const CommandFamilyTable& family, const juce::String& method);

/** Whether the family takes the method (its prefixes, or its rows' names). */
bool familyTakes (const CommandFamilyTable& family, const juce::String& method);

/** The traits of a method: its row's, else those of the prefix that takes it, else 0. */
Traits traitsOfMethod (const juce::String& method);

/** Visits every row with its family, in chain order. */
void forEachMethodRow (const std::function<void (const CommandFamilyTable&, const MethodRow&)>& visit);

} // namespace ostrevane::bridge
