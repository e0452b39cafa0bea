#pragma once

#include "base/AtomicReplace.h"
#include "base/KnownFolders.h"
#include "services/AtomicWriteTransactions.h"
#include "services/NetworkTransfers.h"

#include <juce_core/juce_core.h>

#include <functional>
#include <memory>
#include <optional>

namespace ostrevane::services
{

class WrittenFolders;

/** The page's only way to the disk: reads, writes, listings, copies, renames, guarded
    deletes and atomic writes verified by SHA-256.

    Three folders are fixed when the service is made (and created):
    - documentsRoot: the documents folder's "Ostrevane Pro" ("fs.getAppDataDir")
    - appDataRoot:   the roaming app-data folder's "Ostrevane Pro" ("fs.getAppSupportDir")
    - sessionsDir:   documentsRoot's "Sessions" ("fs.getSessionsDir")

    Paths from the page are POSIX paths (see paths::fullPath); relative ones are taken
    against the current folder. A path that cannot name a file (paths::canNameAFile:
    it holds U+FFFD, which stands where the request held a NUL) gets the method's own
    answer for an invalid path, so no file of another name is ever written or deleted.
    "fs.listDir" leaves out entries whose name is not well-formed UTF-8: the page could
    not name them back. Whole-file reads take regular files of at most maxReadBytes. Comparisons that decide what may be written or deleted
    run on canonical paths, so a link cannot carry a path out of a root or onto a
    protected folder. Every operation answers a juce::var and never throws; the answers
    are the bridge results of the "fs." methods.

    The plain commands keep no state. The atomic writes and addAllowedRoot() are
    thread-safe; the service's destructor may run on another thread than its commands.
*/
class FileService
{
public:
    /** Test seams; every member is optional. */
    struct Hooks
    {
        /** Opens a file for "fs.readFile" and "fs.readFileBase64"; null when it cannot. */
        std::function<std::unique_ptr<juce::InputStream> (const juce::File&)> openForReading;

        /** Wall clock and step observer of the atomic writes. */
        AtomicWriteTransactions::Hooks atomicWrites;

        /** The HTTP client of the transfers (null: the shared libcurl client) and the
            watchdog's limits. */
        std::shared_ptr<platform::HttpClient> http;
        std::optional<NetworkTransfers::Limits> transferLimits;
    };

    /** The folders of the process's own environment and its private temporary folder. */
    FileService();

    FileService (const KnownFolders& folders, const juce::File& temporaryFolder, Hooks hooks = {});

    ~FileService();

    //==============================================================================
    const juce::File& getDocumentsRoot() const noexcept   { return documentsRoot; }
    const juce::File& getAppDataRoot() const noexcept     { return appDataRoot; }
    const juce::File& getSessionsDir() const noexcept     { return sessionsDir; }

    /** Accepts atomic writes inside a folder for the rest of the run (the folder of an
        opened session, a chosen folder). Ignores empty and relative paths, and paths
        that cannot name a file. */
    void addAllowedRoot (const juce::String& path);

    /** True when the path lies inside documentsRoot, appDataRoot, the temporary folder
        or an added root; a root itself is not inside. */
    bool isInsideAllowedRoots (const juce::File& target) const;

    /** The folders the start-up sweep clears of temporary files that killed writes left,
        with every folder below them: documentsRoot, appDataRoot, the temporary folder. */
    juce::Array<juce::File> getSweptRoots() const;

    /** The folders outside the swept roots that writes of this or earlier runs made
        temporary files in (see WrittenFolders). */
    const std::shared_ptr<WrittenFolders>& getWrittenFolders() const noexcept   { return writtenFolders; }

    /** The user folders and the program's own folders that no delete may touch. */
    juce::Array<juce::File> getProtectedFolders() const;

    /** "" when the path may be deleted, else the refusal text. A path that cannot name
        a file (paths::canNameAFile) is not an absolute path here. A folder or session
        file is refused while a session index exists that cannot be read. */
    juce::String checkDeleteAllowed (const juce::String& path) const;

    //==============================================================================
    // Plain commands. Parameters are the texts as received.
    juce::var getSessionsDirAnswer() const;
    juce::var getAppDataDirAnswer() const;         // the documents root, as pages expect
    juce::var getAppSupportDirAnswer() const;      // the roaming app-data root

    juce::var ensureDir (const juce::String& path) const;
    juce::var readFile (const juce::String& path) const;
    juce::var writeFile (const juce::String& path, const juce::String& contents) const;
    juce::var deleteFile (const juce::String& path) const;
    juce::var listDir (const juce::String& path) const;
    juce::var fileExists (const juce::String& path) const;
    juce::var copyFile (const juce::String& sourcePath, const juce::String& destPath) const;
    juce::var renameFile (const juce::String& sourcePath, const juce::String& destPath) const;
    juce::var readFileBase64 (const juce::String& path) const;
    juce::var writeFileBase64 (const juce::String& path, const juce::String& base64) const;
    juce::var copyFileIfDifferent (const juce::String& sourcePath, const juce::String& destPath) const;

    //==============================================================================
    // Atomic writes. "base64" chunks are RFC 4648 text.
    juce::var beginAtomicWrite (const juce::String& path, juce::int64 expectedBytes, const juce::String& sha256);
    juce::var appendAtomicWriteChunk (const juce::String& writeId, juce::int64 offset, const juce::String& base64);
    juce::var commitAtomicWrite (const juce::String& writeId);
    juce::var abortAtomicWrite (const juce::String& writeId);
    juce::var writeFileAtomic (const juce::String& path, const juce::MemoryBlock& bytes, const juce::String& sha256);

    //==============================================================================
    // Network transfers ("network" lane): see transfers::download and transfers::upload.
    // Every transfer is watched by the registry; cancelAll() on it ends them at once.
    NetworkTransfers& getTransfers() const noexcept   { return transfers; }

    juce::var downloadFile (const juce::String& url, const juce::String& destPath) const;
    juce::var uploadFile (const juce::String& localPath, const juce::String& url, const juce::String& contentType) const;

    /** A download for the services (sample content): the same answer as downloadFile;
        progress hears (bytes done, total or -1) after every chunk. Runs on the calling
        thread until the transfer ends. */
    juce::var download (const juce::String& url, const juce::File& target,
                        std::function<void (juce::int64 done, juce::int64 total)> progress) const;

    static constexpr const char* outsideRootsText = "Atomic write target is outside Ostrevane data directories";

    /** The most bytes a whole-file read takes in ("fs.readFile", "fs.readFileBase64",
        "fs.uploadFile"): the largest transfer the bridge carries. */
    static constexpr juce::int64 maxReadBytes = files::maxWholeFileReadBytes;

private:

    /** Reads a whole regular file (see files::readRegularFile); void on success, else the
        command's failure answer. */
    juce::var readWholeFile (const juce::String& path, juce::MemoryBlock& bytes) const;
    /** Adds the session folders and files both index files list; false (with the file
        that failed) when an index exists but cannot be read as a JSON array. */
    bool readSessionIndexPaths (juce::StringArray& sessions, juce::File& unreadable) const;
    /** The canonical path of the root the target lies inside; empty when none. */
    juce::String canonicalRootOf (const juce::File& target) const;
    /** Opens the target's folder from that root, never through a link. */
    AtomicWriteTransactions::FolderOpener folderBeneathRoot (const juce::String& canonicalRoot, const juce::File& target) const;
    /** Writes the target's folder down before a temporary sibling is made there. */
    void noteWriteBeside (const juce::File& target) const;

    const KnownFolders folders;
    const juce::File temporaryFolder;
    const Hooks hooks;

    juce::File documentsRoot, appDataRoot, sessionsDir;

    std::shared_ptr<WrittenFolders> writtenFolders;

    juce::CriticalSection extraRootsLock;
    juce::StringArray extraRoots;

    AtomicWriteTransactions atomicWrites;
    platform::HttpClient& http;
    mutable NetworkTransfers transfers;

    JUCE_DECLARE_NON_COPYABLE (FileService)
};

} // namespace ostrevane::services
