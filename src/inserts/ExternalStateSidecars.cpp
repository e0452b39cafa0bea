/*
 * Keeps plug-in states as files named after their own SHA-256 inside the project folder, and
 * describes each with a small reference of version, path, hash and size. Writing hashes the bytes,
 * derives the path and replaces the file atomically unless an identical one is there. Reading goes
 * the other way: the reference is parsed, the file must lie inside the folder with the stated
 * size, and its bytes must give the stated hash. Saving, copying between projects and migrating
 * older documents all go through the same writer, so equal states share one file.
 */
#include "inserts/ExternalStateSidecars.h"
#include "base/JsonReader.h"
#include "base/ValueReading.h"

#include "base/AtomicReplace.h"
#include "services/Sha256.h"

#include <juce_data_structures/juce_data_structures.h>

#include <climits>
#include <cstdlib>

namespace ostrevane::inserts
{

namespace
{
    juce::String realPathOf (const juce::File& file)
    {
        char buffer[PATH_MAX];
        // Resolves links and ".." parts. It fails for a path that does not exist, which the empty
        // string reports to the caller.
        if (::realpath (file.getFullPathName().toRawUTF8(), buffer) == nullptr)
            return {};

        return juce::String::fromUTF8 (buffer);
    }

    /** The file's bytes when it is a regular file of exactly that size. */
    std::optional<juce::MemoryBlock> readOfSize (const juce::File& file, juce::int64 size)
    {
        juce::MemoryBlock bytes;

        // The size is compared again after reading, because the file may have changed since the
        // caller asked for its size.
        if (files::readRegularFile (file, size, bytes) != files::ReadOutcome::ok || (juce::int64) bytes.getSize() != size)
            return std::nullopt;

        return bytes;
    }

    bool identicalSidecarExists (const juce::File& target, const juce::MemoryBlock& bytes, const juce::String& sha)
    {
        // The size is compared first, as it costs no read. The name alone proves nothing: a
        // damaged file under the right name fails the hash below and is written again.
        if (! target.existsAsFile() || target.getSize() != (juce::int64) bytes.getSize())
            return false;

        const auto onDisk = readOfSize (target, (juce::int64) bytes.getSize());
        return onDisk.has_value() && externalStateSha256Hex (*onDisk) == sha;
    }

    juce::File sidecarFile (const juce::File& root, const juce::String& relativePath)
    {
        return root.getChildFile (relativePath);
    }
}

bool liesCanonicallyInside (const juce::File& file, const juce::File& root)
{
    // Both sides are resolved, so a project folder reached through a link still matches, while a
    // link at /p/plugin-state/x that leads to /other/y does not count as inside /p. If either path
    // fails to resolve, the answer is false.
    const auto realFile = realPathOf (file), realRoot = realPathOf (root);
    return realFile.isNotEmpty() && realRoot.isNotEmpty() && juce::File (realFile).isAChildOf (juce::File (realRoot));
}

juce::String externalStateSha256Hex (const juce::MemoryBlock& bytes)
{
    // Lower case is part of the format: the hash goes into file names and is compared as text.
    return services::Sha256::ofBytes (bytes.getData(), bytes.getSize()).toLowerCase();
}

juce::String externalStateRelativePath (const juce::String& sha256Hex)
{
    // References are checked against this exact pattern, so changing it would make the references
    // already saved unreadable.
    return "plugin-state/sha256-" + sha256Hex + ".ovs-plugin-state";
}

juce::var makeExternalStateRef (const juce::String& sha256Hex, juce::int64 size)
{
    auto* ref = new juce::DynamicObject();
    ref->setProperty ("version", 1);
    ref->setProperty ("path", externalStateRelativePath (sha256Hex));
    ref->setProperty ("sha256", sha256Hex);
    ref->setProperty ("size", size);
    return juce::var (ref);
}

// Accepts a reference only when every field agrees. The outputs may have been filled even when the
// answer is false, so they are to be used only after true.
bool parseExternalStateRef (const juce::var& reference, juce::String& path, juce::String& sha256, juce::int64& size)
{
    if (! json::isObject (reference))
        return false;

    // Missing fields get values that fail the test below: version 0 and size -1.
    const auto version = reference.hasProperty ("version") ? static_cast<int> (reference["version"]) : 0;
    size = reference.hasProperty ("size") ? static_cast<juce::int64> (reference["size"]) : -1;
    sha256 = json::textOf (reference["sha256"]).toLowerCase();
    path = json::textOf (reference["path"]);

    // The path must equal the one derived from the hash. A reference therefore cannot name a file
    // of its own choosing, such as one with "../" in it.
    return version == 1 && size >= 0 && sha256.length() == 64 && sha256.containsOnly ("0123456789abcdef")
            && path == externalStateRelativePath (sha256);
}

bool writeExternalPluginStateSidecar (const juce::MemoryBlock& bytes, const juce::File& root, juce::String* error)
{
    const auto sha = externalStateSha256Hex (bytes);
    const auto target = sidecarFile (root, externalStateRelativePath (sha));

    // Saving an unchanged state costs a read and a hash but no write.
    if (identicalSidecarExists (target, bytes, sha))
        return true;

    // Succeeds as well when the directory already exists.
    if (target.getParentDirectory().createDirectory().failed())
    {
        if (error != nullptr)
            *error = "Could not create external plugin state directory.";
        return false;
    }

    // Nothing is written for an empty state: a zero-byte sidecar would restore nothing.
    if (bytes.getSize() == 0 || ! files::replaceFileAtomically (target, bytes).wasOk())
    {
        if (error != nullptr)
            *error = "Could not atomically write external plugin state sidecar.";
        return false;
    }

    return true;
}

bool writeExternalPluginStateForProject (const juce::MemoryBlock& bytes, const juce::String& projectFile, juce::String* error)
{
    if (projectFile.isEmpty())
    {
        if (error != nullptr)
            *error = "No project file is selected for external plugin state.";
        return false;
    }

    // Sidecars live beside the project file: for /p/song the root is /p.
    return writeExternalPluginStateSidecar (bytes, juce::File (projectFile).getParentDirectory(), error);
}

namespace
{
    // Accepts either a list of records or a single record. In a list the first match wins. The
    // pointer belongs to the result and must not outlive it.
    juce::DynamicObject* recordWithId (const juce::var& result, const juce::String& insertId)
    {
        if (auto* list = result.getArray())
        {
            for (const auto& record : *list)
                if (json::isObject (record) && json::textOf (record["id"]) == insertId)
                    return record.getDynamicObject();

            return nullptr;
        }

        return json::isObject (result) && json::textOf (result["id"]) == insertId ? result.getDynamicObject() : nullptr;
    }
}

bool setExternalStateRefInResult (juce::var& result, const juce::String& insertId, const juce::var& reference)
{
    auto* record = recordWithId (result, insertId);
    if (record == nullptr)
        return false;

    // Changes the caller's result in place, because the var and this pointer share one
    // reference-counted object.
    record->setProperty ("externalStateRef", reference);
    return true;
}

// Only reads: it answers the reference already set on the insert's record, or a void var when
// there is no such record or property.
juce::var attachExternalStateRef (const juce::var& result, const CapturedExternalState& state)
{
    auto* record = recordWithId (result, state.insertId);
    return record != nullptr ? record->getProperty ("externalStateRef") : juce::var();
}

bool persistExternalPluginState (juce::var& result, const std::vector<CapturedExternalState>& states,
                                 const juce::String& projectFile, juce::String* error)
{
    // Tested before the project path, so a result without external states succeeds even when no
    // project is open.
    if (states.empty())
        return true;

    // Answers false each time, so that a failing step can record its text and return in one
    // statement.
    auto fail = [error] (const juce::String& text)
    {
        if (error != nullptr)
            *error = text;
        return false;
    };

    if (projectFile.isEmpty())
        return fail ("No active project path for external plugin state.");

    // Stops at the first failure; states handled before it keep their files and references.
    for (const auto& state : states)
    {
        juce::String writeError;
        // The file is written before its reference is attached, so no record is given a reference
        // to a state that failed to save.
        if (! writeExternalPluginStateForProject (state.bytes, projectFile, &writeError))
            return fail (writeError.isNotEmpty() ? writeError : "Failed to persist external plugin state for " + state.insertId);

        const auto ref = makeExternalStateRef (externalStateSha256Hex (state.bytes), (juce::int64) state.bytes.getSize());

        if (! setExternalStateRefInResult (result, state.insertId, ref))
            return fail ("Could not attach external plugin state reference for " + state.insertId);
    }

    return true;
}

std::optional<juce::MemoryBlock> loadExternalPluginStateSidecar (const juce::String& projectFolder, const juce::var& reference)
{
    juce::String path, sha;
    juce::int64 size = -1;

    // The folder must be absolute, as a relative one would depend on the directory the process
    // happens to run in.
    if (! parseExternalStateRef (reference, path, sha, size) || projectFolder.isEmpty() || ! juce::File::isAbsolutePath (projectFolder))
        return std::nullopt;

    const juce::File root (projectFolder);
    const auto file = sidecarFile (root, path);

    // The reference arrives with the session document: a link inside the project folder
    // must not lead the read out of it.
    if (! file.existsAsFile() || ! liesCanonicallyInside (file, root) || file.getSize() != size)
        return std::nullopt;

    auto bytes = readOfSize (file, size);
    // The hash is taken from the bytes in memory, the very ones returned, so a later change to the
    // file cannot come between check and use.
    if (! bytes.has_value() || externalStateSha256Hex (*bytes) != sha)
        return std::nullopt;

    return bytes;
}

bool copyExternalPluginStateSidecarsBetweenRoots (const juce::String& sourceRoot, const juce::String& destinationRoot,
                                      const juce::var& references, juce::String& error)
{
    auto* list = references.getArray();
    // Anything other than a list means there is nothing to copy and counts as success.
    if (list == nullptr)
        return true;

    if (sourceRoot.isEmpty() || destinationRoot.isEmpty()
         || ! juce::File::isAbsolutePath (sourceRoot) || ! juce::File::isAbsolutePath (destinationRoot))
    {
        error = "External plugin state copy requires source and destination roots.";
        return false;
    }

    const juce::File source (sourceRoot), destination (destinationRoot);

    // Copies in list order and stops at the first failure, leaving the files already copied in
    // place. A repeated reference finds its identical file at the destination and writes nothing.
    for (const auto& reference : *list)
    {
        juce::String path, sha;
        juce::int64 size = -1;

        if (! parseExternalStateRef (reference, path, sha, size))
        {
            error = "Invalid external plugin state reference.";
            return false;
        }

        const auto from = sidecarFile (source, path);

        if (! from.existsAsFile() || ! liesCanonicallyInside (from, source) || from.getSize() != size)
        {
            error = "External plugin state sidecar is missing: " + path;
            return false;
        }

        const auto bytes = readOfSize (from, size);
        if (! bytes.has_value() || externalStateSha256Hex (*bytes) != sha)
        {
            error = "External plugin state sidecar failed hash verification: " + path;
            return false;
        }

        // Writes the verified bytes instead of copying the file, so the destination receives
        // exactly what was hashed.
        if (! writeExternalPluginStateSidecar (*bytes, destination, &error))
            return false;
    }

    return true;
}

} // namespace ostrevane::inserts

namespace ostrevane::inserts
{

// An older document that is missing, unreadable or without an insert list is no error: the result
// then has an empty reference object and no error text. After a failure part-way, the entries
// already migrated stay in the result beside the error.
LegacyStateMigration migrateLegacyExternalPluginState (const juce::String& projectPath, const juce::String& legacyPath)
{
    LegacyStateMigration result;
    result.projectPath = projectPath;
    result.references = juce::var (new juce::DynamicObject());

    if (projectPath.isEmpty())
    {
        result.error = "Project path is required.";
        return result;
    }

    const juce::File legacy (legacyPath);
    if (legacyPath.isEmpty() || ! juce::File::isAbsolutePath (legacyPath) || ! legacy.existsAsFile())
        return result;

    // An older session document: a regular file no larger than any document the file
    // service writes. A FIFO, a device or an endless file is no document and migrates
    // nothing.
    const auto legacyText = files::readRegularText (legacy, files::maxWholeFileReadBytes);

    if (! legacyText.has_value())
        return result;

    const auto inserts = json::parseOrVoid (*legacyText)["inserts"];
    auto* list = inserts.getArray();
    if (list == nullptr)
        return result;

    const auto root = juce::File (projectPath).getParentDirectory();

    for (const auto& element : *list)
    {
        const auto id = json::textOf (element["id"]);
        const auto text = json::textOf (element["externalState"]);

        // An insert without an id or a saved state has nothing to migrate and does not stop the
        // rest.
        if (id.isEmpty() || text.isEmpty())
            continue;

        // The text is in JUCE's own encoding, which starts with the byte count in decimal and a
        // dot, as in "12." for twelve bytes. Text without a dot cannot be of that form.
        if (! text.containsChar ('.'))
        {
            result.error = "Invalid legacy external plugin state for " + id;
            return result;
        }

        juce::MemoryBlock bytes;
        bytes.fromBase64Encoding (text);

        // The decoded bytes must form a value tree before anything is written. The tree itself is
        // discarded, and the sidecar receives the bytes as decoded.
        if (! juce::ValueTree::readFromData (bytes.getData(), bytes.getSize()).isValid())
        {
            result.error = "Unreadable legacy external plugin state for " + id;
            return result;
        }

        if (juce::String error; ! writeExternalPluginStateSidecar (bytes, root, &error))
        {
            result.error = error;
            return result;
        }

        // Recorded only once the file is written. If an id occurs twice, the later entry replaces
        // the earlier one in both references and states.
        result.references.getDynamicObject()->setProperty (id, makeExternalStateRef (externalStateSha256Hex (bytes), (juce::int64) bytes.getSize()));
        // The move comes last, because the hash and size above still read these bytes.
        result.states[id] = std::move (bytes);
    }

    return result;
}

} // namespace ostrevane::inserts
