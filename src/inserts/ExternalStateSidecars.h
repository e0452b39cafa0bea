#pragma once

#include <juce_core/juce_core.h>

#include <map>
#include <optional>
#include <vector>

namespace ostrevane::inserts
{

/** Hosted plug-in states live outside the session document, in content-addressed
    files under the project folder: "plugin-state/sha256-<h>.ovs-plugin-state", h the
    lower-case SHA-256 of the bytes. A session names one by a reference
    {"version": 1, "path", "sha256", "size"}. Identical states share one file; a file is
    never rewritten when an identical one exists, and replaced atomically otherwise.
    No function here holds a lock or shares memory: any thread. */

/** One captured plug-in state: the insert's id, then its state bytes. */
struct CapturedExternalState
{
    juce::String insertId;
    juce::MemoryBlock bytes;
    juce::uint64 markCount = 0;     ///< the insert's dirty-mark count when it was captured
};

/** The lower-case hex SHA-256 of the bytes. */
juce::String externalStateSha256Hex (const juce::MemoryBlock&);

/** "plugin-state/sha256-<h>.ovs-plugin-state". */
juce::String externalStateRelativePath (const juce::String& sha256Hex);

/** {"version": 1, "path", "sha256", "size"}, in this order. */
juce::var makeExternalStateRef (const juce::String& sha256Hex, juce::int64 size);

/** Whether a reference is sound: version 1, size >= 0, 64 hex digits (any case) and the
    path made of the lower-case digest. The outputs are filled as they are read. */
bool parseExternalStateRef (const juce::var& reference, juce::String& path, juce::String& sha256, juce::int64& size);

/** Writes the state under root unless an identical sidecar is there already. */
bool writeExternalPluginStateSidecar (const juce::MemoryBlock&, const juce::File& root, juce::String* error);

/** The same under the project file's folder; an empty path fails. */
bool writeExternalPluginStateForProject (const juce::MemoryBlock&, const juce::String& projectFile, juce::String* error);

/** Sets "externalStateRef" on the record with that "id" (the first of an array, or the
    record itself). */
bool setExternalStateRefInResult (juce::var& result, const juce::String& insertId, const juce::var& reference);

/** The "externalStateRef" the result carries for the captured state's insert, once that
    state was written; void when none. */
juce::var attachExternalStateRef (const juce::var& result, const CapturedExternalState&);

/** Writes every captured state for the project file and puts its reference into the
    result; stops at the first failure with its text. */
bool persistExternalPluginState (juce::var& result, const std::vector<CapturedExternalState>&,
                                 const juce::String& projectFile, juce::String* error);

/** A sidecar's verified bytes: a sound reference, a regular file inside the root (after
    resolving links), of the announced size and digest. */
std::optional<juce::MemoryBlock> loadExternalPluginStateSidecar (const juce::String& projectFolder, const juce::var& reference);

/** Copies the sidecars an array of references names from one project folder to another,
    each verified first; no "references" array at all is nothing to copy. */
bool copyExternalPluginStateSidecarsBetweenRoots (const juce::String& sourceRoot, const juce::String& destinationRoot,
                                      const juce::var& references, juce::String& error);

/** Whether file lies inside root once both are resolved to their real paths. */
bool liesCanonicallyInside (const juce::File& file, const juce::File& root);

} // namespace ostrevane::inserts

namespace ostrevane::inserts
{

/** What moving an older document's embedded plug-in states into sidecars gave. */
struct LegacyStateMigration
{
    juce::String projectPath;
    std::map<juce::String, juce::MemoryBlock> states;   ///< insert id -> state bytes
    juce::var references;                                ///< insert id -> reference
    juce::String error;
};

/** Writes a sidecar beside the project file for each insert's "externalState" of the
    legacy document (the framework's "<size>.<base64>" memory-block text); a missing or
    unreadable document, or one without "inserts", migrates nothing. Any thread. */
LegacyStateMigration migrateLegacyExternalPluginState (const juce::String& projectPath, const juce::String& legacyPath);

} // namespace ostrevane::inserts
