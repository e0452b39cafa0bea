/*
 * Carries out file commands on path texts and answers each with a property object, or an array for
 * a folder listing. Whole-file writes note the target's folder, fill a temporary sibling, flush it
 * and rename it over the target. The atomic writes first require the target to lie beneath an
 * allowed root, judged by where links really lead, and hand the transaction an opener for its
 * folder. Deletes pass a guard that compares the path with protected folders and with the paths in
 * two session lists. Downloads and uploads share one HTTP client and one transfers object, which
 * is shut down when the service is destroyed.
 */
#include "services/FileService.h"
#include "base/ValueReading.h"

#include "base/AtomicReplace.h"
#include "base/FolderBeneath.h"
#include "base/JsonReader.h"
#include "base/PathPolicy.h"
#include "base/PrivateTemp.h"
#include "services/Base64Text.h"
#include "services/HttpTransfers.h"
#include "services/Sha256.h"
#include "services/TemporarySibling.h"
#include "services/WrittenFolders.h"

#include <cerrno>
#include <cstring>
#include <string_view>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ostrevane::services
{

namespace
{
    // The var holds a counted reference to the new object, so nobody has to delete it.
    juce::var object (std::initializer_list<std::pair<const char*, juce::var>> properties)
    {
        auto* result = new juce::DynamicObject();

        for (auto& [name, value] : properties)
            result->setProperty (name, value);

        return juce::var (result);
    }

    juce::var pathAnswer (const juce::File& folder)
    {
        return object ({ { "path", folder.getFullPathName() } });
    }

    // The pointer leads into the string held by the File itself, so it is good only while f lives
    // and is unchanged.
    const char* raw (const juce::File& f)   { return f.getFullPathName().toRawUTF8(); }

    // lstat looks at the name itself, so a link whose target is gone still counts as existing.
    // renameFile relies on this to see that a destination name is taken.
    bool existsWithoutFollowing (const juce::File& f)
    {
        struct stat info {};
        return f != juce::File() && ::lstat (raw (f), &info) == 0;
    }

    // Where a path leads, its last segment left as it is: a link that is the path itself
    // is what a delete or a rename acts on, but links on the way to it are followed.
    juce::String canonicalLocation (const juce::String& fullPath)
    {
        // With "/a/link" leading to "/b", "/a/link/x" becomes "/b/x", while "/a/link" itself stays
        // as it is. The root has no last segment to set aside and is returned unchanged.
        if (fullPath.isEmpty() || paths::isFilesystemRoot (fullPath))
            return fullPath;

        const auto parent = paths::canonicalPath (paths::parentOf (fullPath));

        // A parent that cannot be resolved leaves only the given text to compare.
        if (parent.isEmpty())
            return fullPath;

        // For a parent of "/" the prefix is dropped, so the result is "/x" and not "//x".
        return (parent == "/" ? juce::String() : parent) + "/" + paths::fileNameOf (fullPath);
    }

    // A delete acts on the path's own last segment (a link there is removed, not
    // followed), so the guard compares both the text and where the path really leads;
    // either match refuses.
    bool deletesFolder (const juce::String& path, const juce::String& folder)
    {
        // The folder is resolved completely but the path only up to its last segment. A link
        // elsewhere that leads to the folder therefore does not match: deleting it removes the
        // link alone.
        return paths::samePath (path, folder)
            || paths::samePath (canonicalLocation (path), paths::canonicalPath (folder));
    }

    bool deleteContains (const juce::String& path, const juce::String& folder)
    {
        // The arguments run inner, then outer: the question is whether the folder lies inside the
        // path to be deleted, not the reverse.
        return paths::isInside (folder, path)
            || paths::isInside (paths::canonicalPath (folder), canonicalLocation (path));
    }

    // Deletes depth-first without entering links; every child is attempted even after a
    // failure. A path that does not exist counts as deleted.
    bool deleteTree (const std::string& path)
    {
        struct stat info {};

        if (::lstat (path.c_str(), &info) != 0)
            return errno == ENOENT;

        // lstat reports a link to a folder as a link, so it is unlinked here and its target is
        // never entered. ENOENT means that the entry vanished after the lstat, which is the wanted
        // result.
        if (! S_ISDIR (info.st_mode))
            return ::unlink (path.c_str()) == 0 || errno == ENOENT;

        bool allDeleted = true;

        // A folder that cannot be opened still goes on to rmdir, which succeeds if it is empty and
        // fails otherwise.
        if (auto* folder = ::opendir (path.c_str()))
        {
            while (auto* entry = ::readdir (folder))
            {
                const std::string name (entry->d_name);

                // The recursive call must stand left of the &&. The other way round, the first
                // failure would short-circuit the deletion of all later siblings.
                if (name != "." && name != "..")
                    allDeleted = deleteTree (path + "/" + name) && allDeleted;
            }

            ::closedir (folder);
        }

        // rmdir takes only an empty folder, so a child that survived makes it fail too. A false
        // result can thus leave a partly emptied tree.
        return ::rmdir (path.c_str()) == 0 && allDeleted;
    }

    // Every line feed that does not follow a carriage return becomes CR LF.
    std::string withCrLf (const juce::String& text)
    {
        // "a\nb\r\nc" becomes "a\r\nb\r\nc": the existing pair is not doubled, and a lone carriage
        // return stays as it is.
        const auto* utf8 = text.toRawUTF8();
        const auto length = std::strlen (utf8);
        std::string out;
        // Room for one added carriage return in every 16 bytes; text with shorter lines just makes
        // the string grow.
        out.reserve (length + length / 16);

        for (size_t i = 0; i < length; ++i)
        {
            if (utf8[i] == '\n' && (i == 0 || utf8[i - 1] != '\r'))
                out += '\r';

            out += utf8[i];
        }

        return out;
    }

    // A stream that knows its length must deliver exactly that many bytes. A negative total means
    // the length is unknown, and then whatever arrived is accepted.
    bool readWhole (juce::InputStream& in, juce::MemoryBlock& bytes)
    {
        const auto expected = in.getTotalLength();
        const auto got = in.readIntoMemoryBlock (bytes);
        return expected < 0 || (juce::int64) got == expected;
    }

    // stat follows links, so a link to a regular file passes and a link to a folder or a FIFO does
    // not.
    bool isRegularFile (const juce::File& f)
    {
        struct stat info {};
        return f != juce::File() && ::stat (raw (f), &info) == 0 && S_ISREG (info.st_mode);
    }

    // A file that cannot be examined has size 0, the same answer as for an empty one.
    juce::int64 fileSize (const juce::File& f)
    {
        struct stat info {};
        return ::stat (raw (f), &info) == 0 ? (juce::int64) info.st_size : 0;
    }

    // A file's text: UTF-16 after its mark, UTF-8 with or without one, and anything
    // else in the framework's reading of 8-bit text. Bytes the framework would copy as
    // UTF-8 although they are not (an overlong NUL, a surrogate) could later be decoded
    // past the text's end, so those become U+FFFD. The text ends at a NUL, as before.
    juce::String textOfFile (const juce::MemoryBlock& bytes)
    {
        const auto* data = static_cast<const char*> (bytes.getData());
        const auto size = bytes.getSize();
        std::string_view utf8 (data, size);

        // Only the view used for the checks loses the mark; data and size still cover the whole
        // file for the framework's own reading.
        if (size >= 3 && juce::CharPointer_UTF8::isByteOrderMark (data))
            utf8.remove_prefix (3);

        const bool utf16 = size >= 2 && (juce::CharPointer_UTF16::isByteOrderMarkBigEndian (data)
                                          || juce::CharPointer_UTF16::isByteOrderMarkLittleEndian (data));

        // The framework reads the bytes unless its validity check accepts them as UTF-8 while the
        // stricter check does not. That remaining case goes on to the replacement below. Text that
        // neither check accepts takes the framework's 8-bit reading here.
        if (utf16 || size < 2 || paths::isWellFormedUtf8 (utf8)
              || ! juce::CharPointer_UTF8::isValidString (utf8.data(), (int) utf8.size()))
            return juce::String::createStringFromData (data, (int) size);

        // Without a NUL, find gives npos and substr keeps the whole view.
        return paths::textReplacingInvalidUtf8 (utf8.substr (0, utf8.find ('\0')));
    }

    // A void var means that there was no failure; the readers test for it with isVoid.
    juce::var readFailure (files::ReadOutcome outcome, const juce::String& path)
    {
        switch (outcome)
        {
            case files::ReadOutcome::ok:           return {};
            case files::ReadOutcome::notRegular:   return makeFileFailure ("Failed to read file: " + path + " (not a regular file)");
            case files::ReadOutcome::tooLarge:     return makeFileFailure ("Failed to read file: " + path + " (larger than "
                                                                           + juce::String (FileService::maxReadBytes) + " bytes)");
            case files::ReadOutcome::cannotOpen:
            case files::ReadOutcome::failed:       break;
        }

        return makeFileFailure ("Failed to read file: " + path);
    }
} // namespace

//==============================================================================
FileService::FileService()
    : FileService (KnownFolders::fromProcessEnvironment(), PrivateTemp::folder())
{
}

// Members are initialised in the order the class declares them, so hooks must be declared before
// atomicWrites, http and transfers, which read it here.
FileService::FileService (const KnownFolders& knownFolders, const juce::File& temporary, Hooks h)
    : folders (knownFolders),
      temporaryFolder (temporary),
      hooks (std::move (h)),
      atomicWrites (AtomicWriteTransactions::Limits(), hooks.atomicWrites),
      http (hooks.http != nullptr ? *hooks.http : platform::CurlHttpClient::shared()),
      transfers (hooks.transferLimits.value_or (NetworkTransfers::Limits {}))
{
    // These roots must be set before writtenFolders is made, because getSweptRoots copies them for
    // its predicate.
    documentsRoot = folders.documentsFolder();
    appDataRoot = folders.appDataFolder();
    sessionsDir = documentsRoot.getChildFile ("Sessions");

    // Failures surface later, in the commands that need the folders.
    for (auto& folder : { documentsRoot, appDataRoot, sessionsDir })
        folder.createDirectory();

    // The predicate holds its own copy of the roots and no pointer to this service, so it can be
    // called independently of the service's lifetime.
    writtenFolders = std::make_shared<WrittenFolders> (appDataRoot.getChildFile ("written-folders.json"),
        [roots = getSweptRoots()] (const juce::File& folder)
        {
            for (auto& root : roots)
                if (folder == root || folder.isAChildOf (root))
                    return true;

            return false;
        });
}

juce::Array<juce::File> FileService::getSweptRoots() const
{
    // Roots added through addAllowedRoot are not part of this list, although canonicalRootOf
    // accepts them for atomic writes.
    return { documentsRoot, appDataRoot, temporaryFolder };
}

// Callers do this before they make the temporary file, so the note does not depend on how the
// write ends.
void FileService::noteWriteBeside (const juce::File& target) const
{
    writtenFolders->remember (target.getParentDirectory());
}

FileService::~FileService()
{
    // The body of a destructor runs before any member is destroyed, so the transfers are told to
    // stop while the members they were given still exist.
    transfers.shutdown();
}

//==============================================================================
void FileService::addAllowedRoot (const juce::String& path)
{
    const auto full = paths::fullPath (path);

    // The test for an absolute path looks at the caller's text, not at the full path made from it,
    // so relative text never adds a root.
    if (full.isEmpty() || ! paths::isAbsolute (path))
        return;

    // The same lock guards the loop in canonicalRootOf, so a root can be added while another
    // thread checks a target.
    const juce::ScopedLock sl (extraRootsLock);
    extraRoots.addIfNotAlreadyThere (full);
}

// Returns the resolved path of the first root that holds the target, or an empty string when none
// does. folderBeneathRoot needs that resolved text, so callers keep it instead of asking
// isInsideAllowedRoots. With "/docs/link" leading to "/etc", the target "/docs/link/x" has the
// location "/etc/x" and is not inside "/docs".
juce::String FileService::canonicalRootOf (const juce::File& target) const
{
    if (target == juce::File())
        return {};

    // The target's own folder is followed through links, so a link inside a root
    // cannot carry the write out of it.
    const auto location = canonicalLocation (target.getFullPathName());

    const auto inside = [&] (const juce::File& root) -> juce::String
    {
        // The root is resolved as well, since a root reached through a link would otherwise never
        // match a resolved target. One that cannot be resolved is passed over.
        const auto canonicalRoot = paths::canonicalPath (root.getFullPathName());
        return canonicalRoot.isNotEmpty() && paths::isInside (location, canonicalRoot) ? canonicalRoot : juce::String();
    };

    for (auto& root : { documentsRoot, appDataRoot, temporaryFolder })
        if (auto found = inside (root); found.isNotEmpty())
            return found;

    // Only the added roots can change after construction, so the fixed ones above are tried
    // without the lock.
    const juce::ScopedLock sl (extraRootsLock);

    for (auto& root : extraRoots)
        if (auto found = inside (juce::File (root)); found.isNotEmpty())
            return found;

    return {};
}

bool FileService::isInsideAllowedRoots (const juce::File& target) const
{
    return canonicalRootOf (target).isNotEmpty();
}

AtomicWriteTransactions::FolderOpener FileService::folderBeneathRoot (const juce::String& canonicalRoot, const juce::File& target) const
{
    // The folder as it was checked: from here on it is reached from the opened root
    // without following any link, so one swapped in since cannot lead out of the root.
    const auto canonicalFolder = paths::canonicalPath (target.getParentDirectory().getFullPathName());

    // Both paths are captured by value because the opener is called after this function's locals
    // are gone. The error text is set only when the returned folder is not valid.
    return [canonicalRoot, canonicalFolder] (juce::String& errorText)
    {
        int error = 0;
        auto folder = files::openFolderBeneath (canonicalRoot, canonicalFolder, true, error);

        if (! folder.isValid())
            errorText = files::describeOsError (error);

        return folder;
    };
}

juce::Array<juce::File> FileService::getProtectedFolders() const
{
    const auto home = folders.home();
    const juce::File candidates[] = {
        home, folders.desktop(), folders.documents(), folders.music(), folders.videos(), folders.pictures(),
        folders.roamingAppData(), KnownFolders::sharedAppData(), KnownFolders::sharedDocuments(), temporaryFolder,
        home.getChildFile ("Downloads"), home.getChildFile (KnownFolders::productName),
        sessionsDir, documentsRoot, appDataRoot, documentsRoot.getChildFile ("Library")
    };

    juce::Array<juce::File> result;

    for (auto& candidate : candidates)
    {
        // An empty File names no folder, so there is nothing to compare a delete with.
        if (candidate == juce::File())
            continue;

        // Several candidates can name one place, for example when a known folder is the home
        // folder itself. Keeping the first avoids repeated path resolution in the delete guard.
        const bool known = std::any_of (result.begin(), result.end(), [&] (const juce::File& f)
                                        { return paths::samePath (f.getFullPathName(), candidate.getFullPathName()); });

        if (! known)
            result.add (candidate);
    }

    return result;
}

// Collects the paths from both lists. A missing list is normal and adds nothing, but the first one
// that exists and cannot be understood ends the search with false and its name in unreadable. The
// caller then refuses the delete, since any path might have been in it.
bool FileService::readSessionIndexPaths (juce::StringArray& sessions, juce::File& unreadable) const
{
    for (auto& index : { appDataRoot.getChildFile ("sessions-index.json"), documentsRoot.getChildFile ("sessions-index.json") })
    {
        struct stat info {};

        // Only ENOENT counts as missing. Any other error, such as a folder without search
        // permission, goes on to the read, whose failure refuses the delete. So does a link that
        // leads nowhere, because lstat finds the link.
        if (::lstat (raw (index), &info) != 0 && errno == ENOENT)
            continue;

        // A list that exists but cannot be read may name any folder. What the reader
        // leaves out of a list it cannot hold whole (a member named "", nesting past its
        // bound) is never an entry's path, so the rest still guards.
        juce::MemoryBlock bytes;
        // Stays void when the file cannot be read, so the array test below catches a failed read
        // and a list of the wrong shape alike.
        juce::var parsed;

        if (files::readRegularFile (index, maxReadBytes, bytes) == files::ReadOutcome::ok)
        {
            std::string_view text (static_cast<const char*> (bytes.getData()), bytes.getSize());

            // A UTF-8 byte order mark is dropped before parsing, so that a list saved with one is
            // still read.
            if (text.substr (0, 3) == "\xef\xbb\xbf")
                text.remove_prefix (3);

            auto outcome = json::parse (text.data(), text.size());
            parsed = outcome.ok() ? outcome.value : outcome.readablePart;
        }

        if (! parsed.isArray())
        {
            unreadable = index;
            return false;
        }

        for (auto& entry : *parsed.getArray())
        {
            if (! json::isObject (entry))
                continue;

            // An entry may carry both a folder and a project file; each is guarded on its own.
            for (auto* key : { "folderPath", "projectPath" })
            {
                const auto text = json::textOf (entry.getProperty (key, {}));

                // A relative or absent path names no definite place and is passed over, unlike an
                // absolute one that cannot be turned into a full path.
                if (text.isEmpty() || ! paths::isAbsolute (text))
                    continue;

                // An entry that names no file (it held a NUL or bytes that are not
                // UTF-8) cannot be compared with anything: the list is not read.
                const auto full = paths::fullPath (text);

                if (full.isEmpty())
                {
                    unreadable = index;
                    return false;
                }

                sessions.add (full);
            }
        }
    }

    return true;
}

// Returns the reason for a refusal, or an empty string when the delete may go ahead. The order
// decides which reason is given: bad path, root, protected folder, unreadable list, listed
// session.
juce::String FileService::checkDeleteAllowed (const juce::String& rawPath) const
{
    const auto path = paths::fullPath (rawPath);

    if (path.isEmpty() || ! paths::isAbsolute (rawPath))
        return "Refusing to delete \"" + rawPath + "\": not an absolute path.";

    juce::StringArray sessions;
    juce::File unreadableIndex;
    // Starts as true so that a path for which the lists are not consulted is not refused for an
    // unreadable one.
    bool indexRead = true;

    // The lists matter only for a folder, which may hold a session, and for a project file. Other
    // files skip both reads and can be deleted even while a list is unreadable.
    if (juce::File (path).isDirectory() || paths::hasExtensionIgnoringCase (path, "ovs"))
        indexRead = readSessionIndexPaths (sessions, unreadableIndex);

    if (paths::isFilesystemRoot (path))
        return "Refusing to delete the filesystem root \"" + path + "\".";

    for (auto& folder : getProtectedFolders())
    {
        const auto folderPath = folder.getFullPathName();

        // Tested before the containment check so that a protected folder named directly gets the
        // message meant for it.
        if (deletesFolder (path, folderPath))
            return "Refusing to delete the protected folder \"" + path + "\".";

        if (deleteContains (path, folderPath))
            return "Refusing to delete \"" + path + "\": it contains the protected folder \"" + folderPath + "\".";
    }

    // Reported only after the protected folders, whose refusal is the more exact one and holds
    // whatever the lists say.
    if (! indexRead)
        return "Refusing to delete \"" + path + "\": the session list \"" + unreadableIndex.getFullPathName() + "\" cannot be read.";

    // With "/s/A/a.ovs" in a list, deleting that file or the folder "/s/A" is refused, while the
    // folder "/s/A/audio" may go: it neither is the session file nor contains it.
    for (auto& session : sessions)
        if (deletesFolder (path, session) || deleteContains (path, session))
            return "Refusing to delete \"" + path + "\": it holds \"" + session + "\", a session in Ostrevane's session list.";

    return {};
}

//==============================================================================
juce::var FileService::getSessionsDirAnswer() const     { return pathAnswer (sessionsDir); }
// Mind the names: this answers the documents root, and the root called appDataRoot is what
// getAppSupportDirAnswer gives.
juce::var FileService::getAppDataDirAnswer() const      { return pathAnswer (documentsRoot); }
juce::var FileService::getAppSupportDirAnswer() const   { return pathAnswer (appDataRoot); }

juce::var FileService::ensureDir (const juce::String& path) const
{
    const auto folder = paths::toFile (path);
    // An existing folder counts as success. An empty File is ruled out first, and the last test
    // confirms that a folder really stands at the path.
    const bool ok = folder != juce::File() && folder.createDirectory().wasOk() && folder.isDirectory();
    return object ({ { "success", ok }, { "path", folder.getFullPathName() } });
}

// Fills bytes and returns a void var, or returns the failure object that the caller passes on
// unchanged.
juce::var FileService::readWholeFile (const juce::String& path, juce::MemoryBlock& bytes) const
{
    const auto file = paths::toFile (path);

    // existsAsFile is false for a folder, so a folder is reported as not found. A FIFO or a device
    // gets past this test and is left to readRegularFile.
    if (file == juce::File() || ! file.existsAsFile())
        return makeFileFailure ("File not found: " + path);

    // A file that cannot be read is a failure, never an empty document.
    if (hooks.openForReading != nullptr)
    {
        // With the hook set, a null stream or one shorter than its stated length is a failed read.
        // The limit of maxReadBytes belongs to the other route below.
        auto in = hooks.openForReading (file);

        if (in == nullptr || ! readWhole (*in, bytes))
            return makeFileFailure ("Failed to read file: " + path);

        return {};
    }

    return readFailure (files::readRegularFile (file, maxReadBytes, bytes), path);
}

juce::var FileService::readFile (const juce::String& path) const
{
    juce::MemoryBlock bytes;

    if (auto failure = readWholeFile (path, bytes); ! failure.isVoid())
        return failure;

    return object ({ { "success", true },
                     { "contents", textOfFile (bytes) } });
}

juce::var FileService::writeFile (const juce::String& path, const juce::String& contents) const
{
    const auto failure = makeFileFailure ("Failed to write file: " + path);
    const auto target = paths::toFile (path);

    if (target == juce::File())
        return failure;

    // The result is not looked at here: if the folder could not be made, the temporary file cannot
    // be either, and isValid reports it.
    target.getParentDirectory().createDirectory();
    noteWriteBeside (target);
    // The second argument is true where the bytes are written through this object with writeAt,
    // and false where files::copyFile fills the sibling by its path.
    TemporarySibling temporary (target, true);
    const auto bytes = withCrLf (contents);

    // A write that fails leaves the old file in place instead of a shortened one.
    if (! temporary.isValid() || ! temporary.writeAt (0, bytes.data(), bytes.size()) || ! temporary.sync())
        return failure;

    // replaceTarget answers with an error text, so an empty one means success. It must follow
    // sync, or the target's name could come to stand for data not yet flushed.
    if (temporary.replaceTarget (target).isNotEmpty())
        return failure;

    return object ({ { "success", true } });
}

juce::var FileService::deleteFile (const juce::String& path) const
{
    // "refused" sets the guard's answer apart from a delete that was tried and failed, which
    // carries only "success".
    if (auto refusal = checkDeleteAllowed (path); refusal.isNotEmpty())
        return object ({ { "success", false }, { "refused", true }, { "error", refusal } });

    // Uses the same full path that the guard examined. A path that is already gone answers
    // success, while false may mean that part of a folder was deleted.
    return object ({ { "success", deleteTree (paths::fullPath (path).toStdString()) } });
}

juce::var FileService::listDir (const juce::String& path) const
{
    const auto folder = paths::toFile (path);
    juce::Array<juce::var> entries;

    // A missing folder, or a path that is no folder, answers an empty array. Only a folder that
    // exists but cannot be opened answers an object with "error", so the caller must tell the two
    // shapes apart.
    if (folder == juce::File() || ! folder.isDirectory())
        return entries;

    const auto folderPath = folder.getFullPathName();
    auto* handle = ::opendir (folderPath.toRawUTF8());

    if (handle == nullptr)
    {
        // Copied at once, because the allocations and calls that follow may overwrite errno.
        const auto error = errno;
        auto* details = new juce::DynamicObject();
        details->setProperty ("code", "UNKNOWN");
        details->setProperty ("message", "Cannot list folder " + folderPath + ": " + files::describeOsError (error));
        details->setProperty ("path", folderPath);
        details->setProperty ("osError", error);
        return object ({ { "error", juce::var (details) } });
    }

    while (auto* entry = ::readdir (handle))
    {
        const auto text = paths::textFromBytes (entry->d_name);

        // A name that is not UTF-8 could not be named back by the page: it is left out.
        if (! text.has_value() || *text == "." || *text == "..")
            continue;

        const auto& name = *text;

        const auto child = folder.getChildFile (name);
        struct stat info {};
        // stat follows links, so a link is described by its target. One that leads nowhere is
        // still listed, with both kind flags false and its size and time 0.
        const bool exists = ::stat (raw (child), &info) == 0;
        const bool isDirectory = exists && S_ISDIR (info.st_mode);
        // Seconds and nanoseconds become whole milliseconds: 12 s and 345678901 ns give 12345. The
        // cast comes before the multiplication so that it is done in 64 bits.
        const auto modifiedMs = exists ? (juce::int64) info.st_mtim.tv_sec * 1000 + info.st_mtim.tv_nsec / 1000000 : 0;

        entries.add (object ({ { "name", name },
                               { "path", child.getFullPathName() },
                               { "isFile", exists && ! isDirectory },
                               { "isDirectory", isDirectory },
                               { "size", exists && ! isDirectory ? (juce::int64) info.st_size : (juce::int64) 0 },
                               { "lastModified", modifiedMs } }));
    }

    ::closedir (handle);
    return entries;
}

juce::var FileService::fileExists (const juce::String& path) const
{
    const auto file = paths::toFile (path);
    const bool exists = file != juce::File() && file.exists();
    const bool isDirectory = exists && file.isDirectory();

    auto result = object ({ { "exists", exists }, { "isFile", exists && ! isDirectory }, { "isDirectory", isDirectory } });

    // A folder's answer has no "size" member at all, rather than a size of 0.
    if (exists && ! isDirectory)
        result.getDynamicObject()->setProperty ("size", fileSize (file));

    return result;
}

juce::var FileService::copyFile (const juce::String& sourcePath, const juce::String& destPath) const
{
    const auto source = paths::toFile (sourcePath);

    if (source == juce::File() || ! source.existsAsFile())
        return makeFileFailure ("Source file not found: " + sourcePath);

    const auto dest = paths::toFile (destPath);
    // Built once for the several exits below. For a destination that names no file, "path" is
    // empty.
    const auto failure = object ({ { "success", false }, { "path", dest.getFullPathName() },
                                   { "error", "Failed to copy file to: " + destPath } });

    if (dest == juce::File())
        return failure;

    dest.getParentDirectory().createDirectory();

    // Copying a file onto itself skips the work and answers success with the file's present size.
    if (! paths::samePath (source.getFullPathName(), dest.getFullPathName()))
    {
        // Through a sibling, so that a failed copy keeps the old destination whole.
        noteWriteBeside (dest);
        TemporarySibling temporary (dest, false);

        if (! temporary.isValid() || ! files::copyFile (source, temporary.getFile()).wasOk()
              || ! temporary.sync() || temporary.replaceTarget (dest).isNotEmpty())
            return failure;
    }

    return object ({ { "success", true }, { "path", dest.getFullPathName() }, { "size", fileSize (dest) } });
}

juce::var FileService::renameFile (const juce::String& sourcePath, const juce::String& destPath) const
{
    const auto source = paths::toFile (sourcePath);

    if (source == juce::File() || ! source.existsAsFile())
        return makeFileFailure ("Source file not found: " + sourcePath);

    const auto dest = paths::toFile (destPath);
    // Renaming a file to its own path succeeds without touching it, so the check for an existing
    // destination must leave this case out.
    const bool same = paths::samePath (source.getFullPathName(), dest.getFullPathName());

    // Answered separately with "exists", so the caller can tell a taken name from a failed move. A
    // link at the destination counts as taken even if it leads nowhere.
    if (destPath.isNotEmpty() && existsWithoutFollowing (dest) && ! same)
        return object ({ { "success", false }, { "exists", true }, { "error", "A file already exists at: " + destPath } });

    bool ok = same;

    // A destination that names no file leaves ok false and ends in the failure answer at the
    // bottom.
    if (! same && dest != juce::File())
    {
        dest.getParentDirectory().createDirectory();
        // Never replaces a file that appears at the destination in the meantime.
        ok = files::moveWithoutReplacing (source, dest).wasOk();
    }

    if (ok)
        return object ({ { "success", true }, { "path", dest.getFullPathName() } });

    return object ({ { "success", false }, { "path", dest.getFullPathName() }, { "error", "Failed to rename file to: " + destPath } });
}

juce::var FileService::readFileBase64 (const juce::String& path) const
{
    juce::MemoryBlock bytes;

    if (auto failure = readWholeFile (path, bytes); ! failure.isVoid())
        return failure;

    // "size" counts the file's bytes, not the characters of the text. The text contains a ".",
    // which decodeRfc4648 rejects, so it cannot be handed back to writeFileBase64.
    return object ({ { "success", true },
                     { "base64", base64::encodeMemoryBlockText (bytes) },
                     { "size", (juce::int64) bytes.getSize() } });
}

juce::var FileService::writeFileBase64 (const juce::String& path, const juce::String& base64Text) const
{
    const auto target = paths::toFile (path);

    // This comes before decoding, so the parent folder may have been created even when the answer
    // is "Invalid base64 data".
    if (target != juce::File())
        target.getParentDirectory().createDirectory();

    juce::MemoryBlock bytes;

    if (! base64::decodeRfc4648 (base64Text, bytes))
        return makeFileFailure ("Invalid base64 data");

    // A folder, a FIFO or a device at the name is not a file to replace.
    struct stat existing {};

    // A free name passes because lstat fails, and a link passes because lstat sees the link and
    // not what it leads to.
    if (target == juce::File() || (::lstat (raw (target), &existing) == 0 && ! S_ISREG (existing.st_mode) && ! S_ISLNK (existing.st_mode)))
        return makeFileFailure ("Failed to open file for writing");

    // As every whole-file write: into a sibling that is flushed and then renamed over
    // the target, so a failed or killed write leaves the old file whole.
    noteWriteBeside (target);
    TemporarySibling temporary (target, true);

    if (! temporary.isValid())
        return makeFileFailure ("Failed to open file for writing");

    if (! temporary.writeAt (0, bytes.getData(), bytes.getSize()) || ! temporary.sync()
          || temporary.replaceTarget (target).isNotEmpty())
        return makeFileFailure ("Failed to write file: " + path);

    return object ({ { "success", true }, { "path", target.getFullPathName() }, { "size", fileSize (target) } });
}

// Copies only when the contents differ, and says through "copied" whether anything was written.
// Sizes are compared first, so files of different length are never hashed. If either side is not a
// regular file, the comparison is skipped and the copy is tried.
juce::var FileService::copyFileIfDifferent (const juce::String& sourcePath, const juce::String& destPath) const
{
    const auto source = paths::toFile (sourcePath);

    if (source == juce::File() || ! source.existsAsFile())
        return makeFileFailure ("Source file not found: " + sourcePath);

    const auto dest = paths::toFile (destPath);
    const auto failure = makeFileFailure ("Failed to copy file to: " + destPath);

    if (dest == juce::File())
        return failure;

    // Only regular files are hashed: a FIFO or a device would never end.
    if (isRegularFile (dest) && isRegularFile (source) && fileSize (dest) == fileSize (source)
          && Sha256::ofFile (dest) == Sha256::ofFile (source))
        return object ({ { "success", true }, { "copied", false }, { "path", dest.getFullPathName() } });

    // Unlike copyFile, this reports a folder that cannot be made with its own message and the
    // system's reason.
    if (auto created = dest.getParentDirectory().createDirectory(); created.failed())
        return makeFileFailure ("Failed to create destination directory: " + created.getErrorMessage());

    noteWriteBeside (dest);
    TemporarySibling temporary (dest, false);

    if (! temporary.isValid() || ! files::copyFile (source, temporary.getFile()).wasOk()
          || ! temporary.sync() || temporary.replaceTarget (dest).isNotEmpty())
        return failure;

    return object ({ { "success", true }, { "copied", true }, { "path", dest.getFullPathName() }, { "size", fileSize (dest) } });
}

//==============================================================================
juce::var FileService::beginAtomicWrite (const juce::String& path, juce::int64 expectedBytes, const juce::String& sha256)
{
    const auto target = paths::toFile (path);

    const auto root = canonicalRootOf (target);

    // A refused target returns before noteWriteBeside, so folders outside the roots are not noted.
    if (root.isEmpty())
        return makeFileFailure (outsideRootsText);

    noteWriteBeside (target);
    // The opener travels with the transaction, which can then reach the folder from the checked
    // root instead of trusting the path text again.
    return atomicWrites.begin (target, expectedBytes, sha256, folderBeneathRoot (root, target));
}

juce::var FileService::appendAtomicWriteChunk (const juce::String& writeId, juce::int64 offset, const juce::String& base64Text)
{
    juce::MemoryBlock chunk;

    // Each chunk is decoded by itself, so its text must consist of whole groups of four
    // characters; a group may not be split between two chunks. Empty text is a chunk of no bytes.
    if (! base64::decodeRfc4648 (base64Text, chunk))
        return makeFileFailure (AtomicWriteTransactions::invalidChunk);

    return atomicWrites.append (writeId, offset, chunk.getData(), chunk.getSize());
}

juce::var FileService::commitAtomicWrite (const juce::String& writeId)
{
    // The id is enough here, since the target, expected size, hash and folder opener were handed
    // over by beginAtomicWrite.
    return atomicWrites.commit (writeId);
}

juce::var FileService::abortAtomicWrite (const juce::String& writeId)
{
    return atomicWrites.abort (writeId);
}

// The single-call form of begin, append and commit for bytes already in memory. It applies the
// same root check and passes the same kind of folder opener.
juce::var FileService::writeFileAtomic (const juce::String& path, const juce::MemoryBlock& bytes, const juce::String& sha256)
{
    const auto target = paths::toFile (path);

    const auto root = canonicalRootOf (target);

    if (root.isEmpty())
        return makeFileFailure (outsideRootsText);

    noteWriteBeside (target);
    return atomicWrites.writeOneShot (target, bytes.getData(), bytes.getSize(), sha256, folderBeneathRoot (root, target));
}

//==============================================================================
juce::var FileService::downloadFile (const juce::String& url, const juce::String& destPath) const
{
    // Every download and upload gets this one transfers object, which is how the shutdown in the
    // destructor reaches them.
    return ostrevane::services::transfers::download (http, transfers, url, paths::toFile (destPath));
}

juce::var FileService::download (const juce::String& url, const juce::File& target,
                                std::function<void (juce::int64, juce::int64)> progress) const
{
    return ostrevane::services::transfers::download (http, transfers, url, target, progress);
}

juce::var FileService::uploadFile (const juce::String& localPath, const juce::String& url, const juce::String& contentType) const
{
    // The local path is passed on as text, whereas downloadFile turns its destination into a File
    // first.
    return ostrevane::services::transfers::upload (http, transfers, localPath, url, contentType);
}

} // namespace ostrevane::services
