/*
 * Opens the file and folder dialogs and turns what the user picks into a reply or an event. A
 * handler builds a request and passes it to openDialog, which keeps the dialog as the window's one
 * chooser and makes sure that its completion is used up once, by a choice or by being replaced.
 * Long commands reply from that completion, while the others answer "started" and send their
 * outcome as an event. Choices also change shared state: allowed roots, search folders, the
 * selected MIDI files and the marks that hold a render back from clean-up.
 */
#include "bridge/commands/ChooserCommands.h"
#include "base/ValueReading.h"
#include "bridge/commands/PluginCommands.h"

#include "base/AtomicReplace.h"
#include "base/KnownFolders.h"
#include "base/PathPolicy.h"
#include "bridge/AsyncCommandDispatcher.h"
#include "bridge/CommandServices.h"
#include "bridge/WorkerLaneTable.h"
#include "bridge/commands/CommandFamilies.h"
#include "services/FileService.h"
#include "services/Sha256.h"

namespace ostrevane::bridge
{

juce::String pluginFolderStatus (const juce::String& chosen, const juce::StringArray& listed)
{
    const auto trimmed = chosen.trim();

    // The tests run from cheap to costly and depend on each other: just a non-empty absolute path
    // is turned into a file and looked up on disk.
    if (trimmed.isEmpty() || ! paths::isAbsolute (trimmed) || ! paths::toFile (trimmed).isDirectory())
        return "not_a_folder";

    // Both sides are compared as full paths, so two spellings that resolve to the same full path
    // count as one folder.
    const auto full = paths::fullPath (trimmed);

    for (const auto& folder : listed)
        if (paths::fullPath (folder) == full)
            return "already_listed";

    // The limit is tested after the duplicates, so a folder that is already in a full list is
    // reported as "already_listed", not "too_many". With one place left the answer is "added"; the
    // caller does the adding.
    return listed.size() < maxPluginSearchFolders ? "added" : "too_many";
}

juce::var describeChosenFiles (const juce::StringArray& paths)
{
    juce::Array<juce::var> files;

    for (const auto& path : paths)
    {
        // Paths that are empty, relative or not an existing file are dropped without an error.
        // From "/a/kick.wav", which exists, and "snare.wav" the answer lists one file, named
        // "kick.wav".
        if (path.isEmpty() || ! paths::isAbsolute (path) || ! paths::toFile (path).existsAsFile())
            continue;

        auto* file = new juce::DynamicObject();
        file->setProperty ("path", path);
        file->setProperty ("name", path.fromLastOccurrenceOf ("/", false, false));
        files.add (juce::var (file));
    }

    auto* answer = new juce::DynamicObject();
    answer->setProperty ("files", files);

    // Also set when paths were chosen but none of them passed the test above, so the page handles
    // both cases as a cancel.
    if (files.isEmpty())
        answer->setProperty ("cancelled", true);

    return juce::var (answer);
}

juce::String allowedRootOfChosenPath (const juce::String& path)
{
    // A folder stands for itself and a file for the folder it lies in: "/sets/live.ovs" gives
    // "/sets". Text without a slash has no parent to take and is returned as it is.
    if (paths::toFile (path).isDirectory() || ! path.containsChar ('/'))
        return path;

    return paths::parentOf (path);
}

juce::var writeChosenSaveFile (const SaveRequest& request, const juce::File& target, services::FileService& files)
{
    bool saved = false;

    // A source path takes precedence: when it is set, the base64 data is not looked at.
    if (request.sourcePath.isNotEmpty())
    {
        const auto source = paths::toFile (request.sourcePath);

        if (! source.existsAsFile())
            saved = false;
        else if (source.getFullPathName() == target.getFullPathName())
            saved = true;   // saving a render onto itself: nothing to copy
        else
        {
            // The new content is built in a temporary file and then put in the target's place, so
            // a failed copy leaves an existing target as it was. The object removes its temporary
            // file when it goes out of scope.
            juce::TemporaryFile temporary (target);
            temporary.getFile().deleteFile();
            // Copied inside the kernel: a multi-gigabyte render is not read through a user buffer.
            saved = files::copyFile (source, temporary.getFile()).wasOk() && temporary.overwriteTargetFileWithTemporary();
        }
    }
    else
    {
        juce::TemporaryFile temporary (target);
        const auto written = files.writeFileBase64 (temporary.getFile().getFullPathName(), request.base64);
        // The target is replaced just when the write reported success, because the second half is
        // not run otherwise.
        saved = (bool) written["success"] && temporary.overwriteTargetFileWithTemporary();
    }

    auto* answer = new juce::DynamicObject();
    answer->setProperty ("success", saved);
    // Hashed from the target after the replacement, so it describes the file as it now lies on
    // disk. A failed save gives an empty text. For a render saved onto itself, it is the hash of
    // the unchanged file.
    answer->setProperty ("sha256", saved ? services::Sha256::ofFile (target) : juce::String());
    return juce::var (answer);
}

//==============================================================================
namespace
{
    using S = CommandServices;
    using C = CommandCall;
    using Mode = platform::DialogRequest::Mode;

    juce::String textParam (const juce::var& params, const char* name)
    {
        // Parameters that are not an object read as empty text, so the handlers treat them like a
        // missing entry.
        return json::isObject (params) ? json::textOf (params[name]) : juce::String();
    }

    juce::var objectWith (std::initializer_list<std::pair<const char*, juce::var>> entries)
    {
        auto* object = new juce::DynamicObject();
        for (const auto& [key, value] : entries)
            object->setProperty (key, value);
        return juce::var (object);
    }

    using DialogDone = std::function<void (const juce::StringArray&)>;

    /** The window's one chooser. A later dialog replaces it, and replacing it destroys
        it: the request that opened it is then answered as its user's cancel would be,
        so that every dialog request gets exactly one answer. */
    class ReplaceableDialog final : public platform::ActiveDialog
    {
    public:
        explicit ReplaceableDialog (std::shared_ptr<DialogDone> d) : done (std::move (d)) {}

        ~ReplaceableDialog() override
        {
            // The dialog goes first, so that its own completion can no longer come.
            dialog.reset();

            // The function is swapped out before it is called, so whichever comes first, the
            // completion or this destructor, uses it up and the other finds nothing. After a
            // normal choice this does nothing.
            if (auto answer = std::exchange (*done, nullptr))
                answer ({});
        }

        // Set by openDialog after construction, because launching the dialog needs the completion
        // that this object already shares.
        std::unique_ptr<platform::ActiveDialog> dialog;

    private:
        // Shared with the completion given to the dialog; an empty function inside means that the
        // request has been answered.
        std::shared_ptr<DialogDone> done;
    };

    /** Opens a dialog as the window's one chooser; done runs once, and only while the
        window takes answers. */
    void openDialog (S& s, const platform::DialogRequest& request, DialogDone done)
    {
        auto* host = s.choosers;
        // The test is made when the dialog closes, not when it opens. The weak reference turns
        // null if the bodies were destroyed in the meantime, and the choice is then dropped
        // without touching them.
        auto once = std::make_shared<DialogDone> (
            [weak = juce::WeakReference<LongCommandBodies> (s.bodies), d = std::move (done)] (const juce::StringArray& paths)
            {
                if (weak != nullptr && weak->isAnswerable())
                    d (paths);
            });

        auto kept = std::make_unique<ReplaceableDialog> (once);
        // The completion holds the shared function and not the kept object, so it can run without
        // knowing whether the host still keeps this dialog.
        kept->dialog = host->fileDialogs().launch (request, [once] (const juce::StringArray& paths)
        {
            if (auto answer = std::exchange (*once, nullptr))
                answer (paths);
        });

        // Handing the dialog over may destroy the one before it, whose destructor then answers its
        // own request with an empty choice. This comes last, when the new dialog has been
        // launched.
        host->keepFileChooser (std::move (kept));
    }

    juce::File startOr (const juce::String& startPath, const juce::File& fallback)
    {
        // An empty or relative start path gives the fallback. Whether the path exists is not
        // tested here.
        return startPath.isNotEmpty() && paths::isAbsolute (startPath) ? paths::toFile (startPath) : fallback;
    }

    //==============================================================================
    // Long commands: answered when the dialog closes.
    void chooseFiles (S& s, const C& c, LongCommandReply reply, bool midi)
    {
        platform::DialogRequest request;
        request.mode = Mode::openFiles;
        request.title = midi ? "Import MIDI File" : "Import Audio File";
        request.patterns = midi ? "*.mid;*.midi" : "*.wav;*.wave;*.aif;*.aiff;*.flac;*.mp3;*.ogg;*.m4a;*.aac;*.wma";
        request.start = startOr (textParam (c.params, "startPath"), s.choosers->knownFolders().music());
        request.multiple = true;

        // The reply and the host are captured by value, since the completion runs after this
        // function has returned. s is not captured.
        openDialog (s, request, [host = s.choosers, reply, midi] (const juce::StringArray& paths)
        {
            const auto answer = describeChosenFiles (paths);

            if (midi)
            {
                // Taken from the answer instead of the raw paths, so the host gets just the files
                // that passed the tests. After a cancel the list is empty and replaces the earlier
                // selection too. The "files" entry is set in every answer of describeChosenFiles,
                // so the array is there to loop over.
                juce::StringArray chosen;
                for (const auto& file : *answer["files"].getArray())
                    chosen.add (json::textOf (file["path"]));
                host->replaceSelectedMidiFiles (chosen);
            }

            reply (answer);
        });
    }

    void addSearchFolder (S& s, const C&, LongCommandReply reply)
    {
        const auto listed = s.choosers->scanner().getSearchFolders();

        platform::DialogRequest request;
        request.mode = Mode::openFolder;
        request.title = "Choose a plug-in folder";
        // Opens at the last folder of the list, or at the program folder while the list is empty.
        request.start = listed.isEmpty() ? KnownFolders::programFiles() : paths::toFile (listed[listed.size() - 1]);

        openDialog (s, request, [host = s.choosers, reply] (const juce::StringArray& paths)
        {
            const auto chosen = paths.isEmpty() ? juce::String() : paths[0];

            // A cancel answers with the result alone, without the description of the folders.
            if (chosen.isEmpty())
                return reply (objectWith ({ { "result", "cancelled" } }));

            // Read again instead of using the list from before the dialog, which may have changed
            // while the dialog was open.
            auto folders = host->scanner().getSearchFolders();
            const auto status = pluginFolderStatus (chosen, folders);

            if (status == "added")
            {
                // The stored folder is the trimmed full path, the same form that the duplicate
                // test compares, while the answer below repeats the path as it was chosen.
                folders.add (paths::fullPath (chosen.trim()));
                host->usePluginSearchFolders (folders);
            }

            // Described after the change, so an added folder is already part of the answer. The
            // result and the path are added just if the description is an object.
            auto answer = host->describePluginSearchFolders();

            if (auto* object = answer.getDynamicObject())
            {
                object->setProperty ("result", status);
                object->setProperty ("path", chosen);
            }

            reply (answer);
        });
    }

    //==============================================================================
    // Dialogs answered at once; their outcome is an event.
    juce::var chooseDirectory (S& s, const C& c)
    {
        platform::DialogRequest request;
        request.mode = Mode::openFolder;
        request.title = "Choose a folder";
        request.start = startOr (textParam (c.params, "startPath"), s.choosers->knownFolders().documents());

        openDialog (s, request, [host = s.choosers, files = s.files] (const juce::StringArray& paths)
        {
            const auto path = paths.isEmpty() ? juce::String() : paths[0];

            // A path that does not exist is reported like a cancel, so the page never receives a
            // folder that was missing at this moment.
            if (path.isEmpty() || ! paths::isAbsolute (path) || ! paths::toFile (path).exists())
                return host->emitEvent ("directoryChosen", objectWith ({ { "cancelled", true } }));

            // A folder the user picked may be written to for the rest of the run.
            files->addAllowedRoot (path);
            // Sent after the root was added, so that a file command the page issues in response
            // finds the folder already allowed.
            host->emitEvent ("directoryChosen", objectWith ({ { "path", path } }));
        });

        // Tells the page that the dialog was opened, not that a folder was chosen.
        return objectWith ({ { "started", true } });
    }

    juce::var chooseProjectFile (S& s, const C& c)
    {
        platform::DialogRequest request;
        request.mode = Mode::openFiles;
        request.title = "Select a .ovs session file";
        request.patterns = "*.ovs";
        request.start = startOr (textParam (c.params, "startPath"), s.choosers->knownFolders().documents());

        openDialog (s, request, [host = s.choosers, files = s.files] (const juce::StringArray& paths)
        {
            const auto path = paths.isEmpty() ? juce::String() : paths[0];

            if (path.isEmpty() || ! paths::isAbsolute (path) || ! paths::toFile (path).exists())
                return host->emitEvent ("projectPathChosen", objectWith ({ { "cancelled", true } }));

            // Two grants are made before the event: one for the chosen file and one for the folder
            // around it. Choosing "/sets/live.ovs" opens "/sets", so files lying beside the
            // session can be reached as well.
            host->grantLocalPath (path);
            files->addAllowedRoot (allowedRootOfChosenPath (path));
            host->emitEvent ("projectPathChosen", objectWith ({ { "path", path } }));
        });

        return objectWith ({ { "started", true } });
    }

    juce::File saveDialogStart (const juce::String& defaultDirectory, const KnownFolders& folders)
    {
        if (defaultDirectory.isNotEmpty() && paths::isAbsolute (defaultDirectory))
        {
            const auto folder = paths::toFile (defaultDirectory);

            // A missing folder is created here, before the user has confirmed anything. If that
            // fails, the dialog starts on the desktop.
            if (folder.isDirectory() || folder.createDirectory().wasOk())
                return folder;
        }

        return folders.desktop();
    }

    juce::var saveFileDialog (S& s, const C& c)
    {
        const SaveRequest save { textParam (c.params, "base64"), textParam (c.params, "sourcePath"), textParam (c.params, "saveRequestId") };
        // The default name is used when the entry is missing. An entry that is present but empty
        // stays empty.
        const auto filename = json::isObject (c.params) && c.params.hasProperty ("filename") ? textParam (c.params, "filename")
                                                                                      : juce::String ("export.wav");

        platform::DialogRequest request;
        request.mode = Mode::saveFile;
        request.title = "Save file";
        request.start = saveDialogStart (textParam (c.params, "defaultDirectory"), s.choosers->knownFolders()).getChildFile (filename);
        request.warnOverwrite = true;
        request.parent = s.choosers->saveDialogParent();

        // A render being saved stays out of the clean-up until its write has ended.
        auto mark = std::make_shared<std::shared_ptr<void>> (save.sourcePath.isNotEmpty() ? s.choosers->markRenderInUse (save.sourcePath) : nullptr);

        openDialog (s, request, [host = s.choosers, files = s.files, bodies = s.bodies, save, mark] (const juce::StringArray& paths)
        {
            const auto path = paths.isEmpty() ? juce::String() : paths[0];

            if (path.isEmpty())
            {
                // The mark is dropped before the clean-up; in the other order the render would
                // still count as in use and be passed over. The same order is kept after a write.
                mark->reset();
                host->deletePendingRenders();
                return host->emitEvent ("fileSaved", objectWith ({ { "cancelled", true }, { "saveRequestId", save.saveRequestId } }));
            }

            // The bytes are written on the long-jobs lane; once the teardown began nothing is.
            bodies->queuePoolBody (bridgeLaneName (saveDialogWriteJob.lane),
                [save, path, files, host, mark]
                {
                    // Runs on the lane, so it works on captured copies of the request and the
                    // path. The outcome returned here is what the second function receives.
                    const auto outcome = writeChosenSaveFile (save, paths::toFile (path), *files);
                    mark->reset();
                    host->deletePendingRenders();
                    return outcome;
                },
                [host, save, path] (const juce::var& outcome)
                {
                    // The request id is repeated in the event so that the page can match it to its
                    // call, since the answer to the command went out before the file was chosen. A
                    // failed write also ends in this event, with "success" false and an empty
                    // hash.
                    host->emitEvent ("fileSaved", objectWith ({ { "path", path }, { "success", outcome["success"] },
                                                                { "saveRequestId", save.saveRequestId },
                                                                { "sha256", outcome["sha256"] } }));
                });
        });

        return objectWith ({ { "started", true }, { "saveRequestId", save.saveRequestId } });
    }

    constexpr Place dialog = asLongCommand (RunsOn::dialog);

    const MethodRow pluginRows[] {
        { "plugins.addSearchFolder", nullptr, dialog, 0, addSearchFolder },
    };

    // The first three rows answer at once and use the second column. The last two wait for the
    // dialog, so they leave it null and give a function that takes the reply; their lambdas differ
    // just in the midi flag.
    const MethodRow dialogRows[] {
        { "fs.chooseDirectory",   chooseDirectory,   onMessageThread, passive },
        { "fs.chooseProjectFile", chooseProjectFile, onMessageThread, passive },
        { "fs.saveFileDialog",    saveFileDialog,    onMessageThread, passive },
        { "fs.chooseAudioFiles",  nullptr, dialog, passive, [] (S& s, const C& c, LongCommandReply r) { chooseFiles (s, c, std::move (r), false); } },
        { "fs.chooseMidiFiles",   nullptr, dialog, passive, [] (S& s, const C& c, LongCommandReply r) { chooseFiles (s, c, std::move (r), true); } },
    };
} // namespace

// Two tables because the rows are handed out separately. The spans view static arrays, so they
// stay valid for the rest of the run.
std::span<const MethodRow> pluginFolderRows()   { return pluginRows; }
std::span<const MethodRow> fileDialogRows()     { return dialogRows; }

} // namespace ostrevane::bridge
