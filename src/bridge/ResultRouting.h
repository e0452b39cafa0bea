#pragma once

#include "bridge/BridgeSnapshotStore.h"

/** Decides, for every command result before its reply is built, whether it travels
    inline or as a snapshot reference, so that no reply is lost to the reply size limit.

    A result goes into the snapshot store when
    - its method is on the always-snapshot list (list-shaped and chain-shaped results,
      refusals included, so the page always reads them the same way), or
    - its own JSON text exceeds maxInlineResultBytes, or
    - the reply that nests it (one level deeper, i.e. two more bytes of indentation per
      line break) would exceed the reply limit: a result of many short lines.

    A result that already carries a "resourcePath" (the command stored its payload itself)
    is passed on as it is, unless it is itself too large to travel inline.

    Thread-safe: called from the message thread and the lane threads.
*/
namespace ostrevane::bridge
{

inline constexpr size_t maxInlineResultBytes = 15360;

/** The methods whose rows answer by snapshot: every "tracks." method but
    "tracks.delete", every "regions." method but "regions.delete", every "automation."
    method (unknown verbs of these three included), and the list and chain readers and
    writers of other families ("inserts.getAll", "fs.readFile", "ostrevaneFx.getChain", ...). */
bool isAlwaysSnapshotMethod (const juce::String& method);

/** The result or the snapshot reference that replaces it, ready for makeBridgeReply(). */
juce::var routeBridgeResult (const juce::String& method, const juce::var& result, BridgeSnapshotStore& store);

/** The same for a long command's answer: "inserts.getById" with "includeExternalState"
    answers its one record inline (by size alone), unlike its plain form. */
juce::var routeLongCommandResult (const juce::String& method, const juce::var& params, const juce::var& result,
                                  BridgeSnapshotStore& store);

/** Stores the result's JSON text (the reply layout) and returns its reference. */
juce::var snapshotBridgeResult (const juce::var& result, BridgeSnapshotStore& store);

} // namespace ostrevane::bridge
