/*
 * Turns "fs." requests into calls on the FileService and hands back its answers. The rows decide
 * where a method runs: file work on the "localIo" lane, the two transfers on "network", and
 * revealing a folder on the message thread. A write in pieces starts with begin, which is followed
 * by append calls and ends in commit or abort, tied together by a writeId. The same table serves
 * the command family and dispatchFileServiceCommand, which turns window methods away and supplies
 * just the file service.
 */
#include "bridge/commands/FileServiceCommands.h"

#include "bridge/BridgeMessages.h"
#include "bridge/CommandRouter.h"
#include "bridge/commands/CommandFamilies.h"
#include "services/Base64Text.h"
#include "services/FileService.h"
#include "base/PathPolicy.h"
#include "bridge/commands/AppCommands.h"

#include <iostream>


namespace ostrevane::bridge
{

namespace
{
    // A missing key reaches textOfRequestValue as a void value, so absent parameters become text
    // in the same way across the handlers.
    juce::String text (const juce::var& params, const char* name)
    {
        return textOfRequestValue (params.getProperty (name, {}));
    }

    juce::var writeFileAtomic (services::FileService& service, const juce::var& params)
    {
        juce::MemoryBlock bytes;
        auto* object = params.getDynamicObject();

        // The key's presence decides, not its value: { "base64": null, "contents": "x" } takes
        // this branch and never reads "contents". Params that are not an object fall to the other
        // branch.
        if (object != nullptr && object->hasProperty ("base64"))
        {
            if (! services::base64::decodeRfc4648 (text (params, "base64"), bytes))
                return "error: invalid base64 payload for fs.writeFileAtomic";
        }
        else
        {
            const auto contents = text (params, "contents");
            // The byte count leaves out the terminating null, so just the text is written: "abc"
            // adds 3 bytes, and an accented letter outside ASCII adds at least two.
            bytes.append (contents.toRawUTF8(), contents.getNumBytesAsUTF8());
        }

        return service.writeFileAtomic (text (params, "path"), bytes, text (params, "sha256"));
    }

    using S = CommandServices;
    using C = CommandCall;

    juce::var uploadFile (S& s, const C& c)
    {
        // The default type stands in for a missing or null value alone; a type sent as empty text
        // does not get it.
        const auto type = c.params.getProperty ("contentType", {});
        return s.files->uploadFile (text (c.params, "localPath"), text (c.params, "url"),
                                    type.isVoid() ? juce::String ("application/octet-stream") : textOfRequestValue (type));
    }

    juce::var revealInFinder (S& s, const C& c)
    {
        const auto path = text (c.params, "path");

        if (path.isEmpty())
            return {};

        // The refusal goes to the console and the page gets the same void answer either way, so a
        // caller cannot learn from the reply whether a folder was shown.
        const auto target = findRevealTarget (path, *s.files, s.app->homeFolder());

        if (target.refusal.isNotEmpty())
            std::cout << "[Ostrevane][webview] revealInFinder refused: " << target.refusal << std::endl;
        else
            s.app->revealInFileManager (target.folder);

        return {};
    }

    // Every "fs." method reads or records without changing the session.
    constexpr Place localIo = onLane ("localIo");
    constexpr Place network = onLane ("network");
    constexpr Traits fs = passive;
    // Used by readFile, readFileBase64 and listDir, whose answers grow with the file or folder
    // they read.
    constexpr Traits listed = passive | answersBySnapshot;

    // writeFileAtomic carries a complete file in one request, hence largeRequest on its row; the
    // begin and append rows take the same content in pieces, each placed by its offset.
    const MethodRow fileServiceMethodRows[] {
        { "fs.getSessionsDir",       [] (S& s, const C&) { return s.files->getSessionsDirAnswer(); },   localIo, fs },
        { "fs.getAppDataDir",        [] (S& s, const C&) { return s.files->getAppDataDirAnswer(); },    localIo, fs },
        { "fs.getAppSupportDir",     [] (S& s, const C&) { return s.files->getAppSupportDirAnswer(); }, localIo, fs },
        { "fs.ensureDir",            [] (S& s, const C& c) { return s.files->ensureDir (text (c.params, "path")); }, localIo, fs },
        { "fs.readFile",             [] (S& s, const C& c) { return s.files->readFile (text (c.params, "path")); }, localIo, listed },
        { "fs.writeFile",            [] (S& s, const C& c) { return s.files->writeFile (text (c.params, "path"), text (c.params, "contents")); },
                                     localIo, fs },
        { "fs.deleteFile",           [] (S& s, const C& c) { return s.files->deleteFile (text (c.params, "path")); }, localIo, fs },
        { "fs.listDir",              [] (S& s, const C& c) { return s.files->listDir (text (c.params, "path")); }, localIo, listed },
        { "fs.fileExists",           [] (S& s, const C& c) { return s.files->fileExists (text (c.params, "path")); }, localIo, fs },
        { "fs.copyFile",             [] (S& s, const C& c) { return s.files->copyFile (text (c.params, "sourcePath"), text (c.params, "destPath")); },
                                     localIo, fs },
        { "fs.renameFile",           [] (S& s, const C& c) { return s.files->renameFile (text (c.params, "sourcePath"), text (c.params, "destPath")); },
                                     localIo, fs },
        { "fs.copyFileIfDifferent",  [] (S& s, const C& c) { return s.files->copyFileIfDifferent (text (c.params, "sourcePath"), text (c.params, "destPath")); },
                                     localIo, fs },
        { "fs.readFileBase64",       [] (S& s, const C& c) { return s.files->readFileBase64 (text (c.params, "path")); }, localIo, listed },
        { "fs.writeFileBase64",      [] (S& s, const C& c) { return s.files->writeFileBase64 (text (c.params, "path"), text (c.params, "base64")); },
                                     localIo, fs },
        { "fs.writeFileAtomic",      [] (S& s, const C& c) { return writeFileAtomic (*s.files, c.params); },      localIo,
                                     fs | largeRequest },
        { "fs.beginAtomicWrite",     [] (S& s, const C& c)
                                     { return s.files->beginAtomicWrite (text (c.params, "path"), int64Parameter (c.params, "expectedBytes"),
                                                                         text (c.params, "sha256")); },
                                     localIo, fs },
        { "fs.appendAtomicWriteChunk", [] (S& s, const C& c)
                                     { return s.files->appendAtomicWriteChunk (text (c.params, "writeId"), int64Parameter (c.params, "offset"),
                                                                               text (c.params, "base64")); },
                                     localIo, fs },
        { "fs.commitAtomicWrite",    [] (S& s, const C& c) { return s.files->commitAtomicWrite (text (c.params, "writeId")); }, localIo, fs },
        { "fs.abortAtomicWrite",     [] (S& s, const C& c) { return s.files->abortAtomicWrite (text (c.params, "writeId")); },  localIo, fs },
        { "fs.downloadFile",         [] (S& s, const C& c) { return s.files->downloadFile (text (c.params, "url"), text (c.params, "destPath")); },
                                     network, fs },
        { "fs.uploadFile",           uploadFile, network, fs },

        // The window's own; the dialogs are in ChooserCommands.cpp.
        { "fs.revealInFinder",       revealInFinder, onMessageThread, fs },
    };
} // namespace

const CommandFamilyTable& fileServiceFamily()
{
    // The dialog rows belong to the same family, so a lookup in it finds them too;
    // isFileServiceWindowMethod depends on that.
    static const CommandFamilyTable family { .family = CommandFamily::fileService, .prefixes = { { "fs.", passive } },
                                             .unknownGroup = "fs", .parts = { fileServiceMethodRows, fileDialogRows() } };
    return family;
}

RevealTarget findRevealTarget (const juce::String& path, const services::FileService& files, const juce::File& home)
{
    if (! paths::isAbsolute (path))
        return { {}, "missing" };

    const auto canonical = paths::canonicalPath (path);
    // The placeholder only gives juce::File an absolute path to hold. The isEmpty test below
    // refuses this case whether or not the placeholder exists.
    const juce::File named (canonical.isNotEmpty() ? canonical : juce::String ("/nonexistent"));

    if (canonical.isEmpty() || ! named.exists())
        return { {}, "missing" };

    // The location test below is made on the folder that would be shown, not on the named file:
    // "/home/a/x.ovs" is judged by "/home/a".
    const auto folder = named.isDirectory() ? named : named.getParentDirectory();
    // The home path is resolved as well, because the folder already has its links resolved; a home
    // reached through a link would otherwise not match its own contents.
    const auto homePath = paths::canonicalPath (home.getFullPathName());
    const auto folderPath = folder.getFullPathName();
    // samePath admits the home folder itself and isInside what lies below it. An empty homePath
    // must not match, which leaves the decision to the allowed roots.
    const bool inHome = homePath.isNotEmpty() && (paths::samePath (folderPath, homePath) || paths::isInside (folderPath, homePath));

    if (! inHome && ! files.isInsideAllowedRoots (folder))
        return { {}, "outside the user's folders" };

    return { folder, {} };
}

// Judged by the row's place, so a new message-thread row in this family is kept out of
// dispatchFileServiceCommand without a second list to maintain. An unknown name finds no row,
// gives false and goes on to the dispatcher.
bool isFileServiceWindowMethod (const juce::String& method)
{
    const auto* row = findMethodRowIn (fileServiceFamily(), method);
    return row != nullptr && row->place.runs == RunsOn::messageThread;
}

juce::int64 int64Parameter (const juce::var& params, const juce::Identifier& name)
{
    // With -1 for a missing value the service can tell it from a real zero: no "offset" gives -1,
    // while "offset": 0 stays 0.
    const auto value = params.getProperty (name, {});
    return value.isVoid() || value.isUndefined() ? (juce::int64) -1 : (juce::int64) value;
}

juce::var dispatchFileServiceCommand (services::FileService& service, const juce::String& method, const juce::var& params)
{
    // Has to come first: revealInFinder needs s.app, which the services built below do not set.
    if (isFileServiceWindowMethod (method))
        return {};

    // Just the file service is filled in, so a lane row reached this way may use s.files and
    // nothing else; one that needs another service would find it unset.
    CommandServices services { .files = &service };
    const juce::String noOrigin;
    return dispatchWithinFamily (fileServiceFamily(), services, { method, params, noOrigin });
}

} // namespace ostrevane::bridge
