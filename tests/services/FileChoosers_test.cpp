/*
 * Drives the file, folder and save dialogs through the bridge the way a page does. A call goes in,
 * a line with a dialog request comes out, the test answers or cancels it, and the outcome arrives
 * either as the call's reply or as a named event. The fixture keeps a cursor over the outgoing
 * lines so that a dialog is taken once, while replies are searched from the first line. A test
 * that clears the lines must therefore also set the cursor back to 0.
 */
#include "base/AppSettings.h"
#include "base/KnownFolders.h"
#include "bridge/commands/ChooserCommands.h"
#include "bridge/commands/PluginCommands.h"
#include "render/TempRenders.h"
#include "services/Sha256.h"
#include "support/SessionBridge.h"

#include <gtest/gtest.h>

using namespace ostrevane;
using ostrevane::pluginscan::PluginScanner;
namespace temprender = ostrevane::render::temprender;
using namespace ostrevane::services;

namespace
{
    /** The page calls a dialog command, sees the {"dialog"} line and answers it, as the
        headless page's user does. */
    struct Choosers : test::SessionBridge
    {
        // Incremented before use, so the first id sent is "101". A new id for each call is what
        // lets waitForReply tell the replies apart.
        int nextId = 100;

        // Returns the id without waiting: the reply comes only after the dialog is closed, and the
        // caller still has to do that.
        juce::String send (const juce::String& method, const juce::String& params = "{}")
        {
            const auto id = juce::String (++nextId);
            bridge.sendCall (test::BridgeHarness::request (method, id, json (params)));
            return id;
        }

        /** The next dialog line's request, from the lines not yet looked at. */
        juce::var waitForDialog()
        {
            juce::var found;
            test::pumpUntil ([&]
            {
                // The cursor is a member, so the scan goes on where the last one stopped instead
                // of finding an old dialog again.
                for (; seen < bridge.lines.size(); ++seen)
                    if (bridge.lines[seen].hasProperty ("dialog"))
                    {
                        // The return skips the loop's own increment, so the cursor is moved past
                        // this line here. Otherwise the next wait would hand out the same dialog a
                        // second time.
                        found = bridge.lines[seen++]["dialog"];
                        return true;
                    }
                return false;
            });
            return found;
        }

        // Closes the dialog with an array of paths, even for a single one. The paths need not
        // exist, which lets a test play a dialog that gives back something unusable.
        void answer (const juce::StringArray& paths)
        {
            juce::Array<juce::var> list;
            for (const auto& p : paths)
                list.add (p);
            bridge.closeDialog (list);
        }

        // A void value stands for the cancel, as opposed to an array without entries.
        void cancel()   { bridge.closeDialog (juce::var()); }

        juce::var waitForReply (const juce::String& id)
        {
            juce::var result;
            test::pumpUntil ([&]
            {
                // Starts from the first line on each pass, so replies may come in any order and
                // may already be there when the wait begins.
                for (const auto& line : bridge.lines)
                    if (line.hasProperty ("reply"))
                    {
                        // The line carries the reply as JSON text inside a string, so it has to be
                        // parsed a second time before its id can be compared.
                        const auto reply = juce::JSON::parse (line["reply"].toString());
                        if (reply["id"].toString() == id)
                        {
                            result = resolve (reply["result"]);
                            return true;
                        }
                    }
                return false;
            });
            return result;
        }

        /** The reply to id among the lines so far; void when there is none. */
        juce::var replyFor (const juce::String& id)
        {
            for (const auto& line : bridge.lines)
                if (line.hasProperty ("reply") && juce::JSON::parse (line["reply"].toString())["id"].toString() == id)
                    return juce::JSON::parse (line["reply"].toString());
            return {};
        }

        juce::var waitForEvent (const juce::String& name)
        {
            // The wait ends as soon as the name is present, so an event left from an earlier step
            // would satisfy it. Tests that expect the same event again clear the lines first.
            test::pumpUntil ([&] { return eventNames().contains (name); });
            return lastEvent (name);
        }

        // Puts a file below the scratch home. The parent folders are created first, because
        // writing the text does not create them.
        juce::File makeFile (const juce::String& relative, const juce::String& content = "x")
        {
            const auto file = home.home.getChildFile (relative);
            file.getParentDirectory().createDirectory();
            file.replaceWithText (content);
            return file;
        }

        // Index of the first line not yet searched for a dialog. After clearLines it must go back
        // to 0, or the lines that follow would be skipped.
        size_t seen = 0;
    };

    // One-line JSON. Both sides of a comparison go through it, so spacing in the expected literals
    // does not matter, but the order of members does.
    juce::String text (const juce::var& v)   { return juce::JSON::toString (v, true); }
} // namespace

TEST_F (Choosers, AudioAndMidiImportsAnswerTheExistingFilesChosen)
{
    const auto wav = makeFile ("in/a song.wav");
    const auto mid = makeFile ("in/b.mid");
    const auto folder = home.home.getChildFile ("in");

    auto id = send ("fs.chooseAudioFiles");
    const auto dialog = waitForDialog();
    EXPECT_EQ (text (dialog), text (json (R"({"title": "Import Audio File", "mode": "openFiles",
        "patterns": "*.wav;*.wave;*.aif;*.aiff;*.flac;*.mp3;*.ogg;*.m4a;*.aac;*.wma", "start": ")"
        + KnownFolders::fromProcessEnvironment().music().getFullPathName() + R"(", "multiple": true, "warnOverwrite": false})")));

    // A missing path and a folder are left out; no "cancelled" beside a file.
    answer ({ wav.getFullPathName(), home.home.getChildFile ("gone.wav").getFullPathName(), folder.getFullPathName() });
    // Three paths went in and one file comes out. The missing path and the folder are dropped
    // silently, and the call still counts as a success because one file is left.
    const auto files = waitForReply (id);
    EXPECT_EQ (text (files), text (json ("{\"files\": [{\"path\": \"" + wav.getFullPathName() + "\", \"name\": \"a song.wav\"}]}")));
    EXPECT_TRUE (bridge.window().getWorkstation().getResourceProvider().getSelectedMidiFiles().isEmpty()) << "an audio import leaves the MIDI list alone";

    // MIDI: the chosen files become the selected list, which a cancel empties.
    id = send ("fs.chooseMidiFiles", "{\"startPath\": \"" + folder.getFullPathName() + "\"}");
    const auto midiDialog = waitForDialog();
    EXPECT_EQ (midiDialog["title"].toString(), "Import MIDI File");
    EXPECT_EQ (midiDialog["patterns"].toString(), "*.mid;*.midi");
    // The startPath parameter is passed on as the folder the dialog opens in; the audio call above
    // sent none and got the music folder.
    EXPECT_EQ (midiDialog["start"].toString(), folder.getFullPathName());
    answer ({ mid.getFullPathName() });
    EXPECT_EQ (waitForReply (id)["files"].size(), 1);
    EXPECT_EQ (bridge.window().getWorkstation().getResourceProvider().getSelectedMidiFiles(), juce::StringArray (mid.getFullPathName()));

    id = send ("fs.chooseMidiFiles");
    waitForDialog();
    cancel();
    EXPECT_EQ (text (waitForReply (id)), text (json (R"({"files": [], "cancelled": true})")));
    EXPECT_TRUE (bridge.window().getWorkstation().getResourceProvider().getSelectedMidiFiles().isEmpty());
}

TEST_F (Choosers, APluginFolderIsAddedOnceUpToThirtyTwo)
{
    const auto first = home.home.getChildFile ("plugins/first");
    first.createDirectory();
    // An empty list makes the first choice an addition, and lets the dialog fall back to the
    // program folder checked below.
    bridge.window().getWorkstation().getPluginScanner().setSearchFolders ({});

    // Runs one whole round and returns both the dialog request and the reply. It takes the raw
    // value for closeDialog, so a case can also pass an array without entries.
    auto choose = [&] (const juce::var& paths)
    {
        const auto id = send ("plugins.addSearchFolder");
        const auto dialog = waitForDialog();
        bridge.closeDialog (paths);
        return std::pair (dialog, waitForReply (id));
    };

    // The trailing space shows two treatments of one path: the reply repeats it as given, while
    // the search list stores it trimmed.
    const auto [dialog, added] = choose (juce::Array<juce::var> { first.getFullPathName() + " " });
    EXPECT_EQ (dialog["title"].toString(), "Choose a plug-in folder");
    EXPECT_EQ (dialog["mode"].toString(), "openFolder");
    EXPECT_EQ (dialog["start"].toString(), KnownFolders::programFiles().getFullPathName());
    EXPECT_EQ (added["result"].toString(), "added");
    EXPECT_EQ (added["path"].toString(), first.getFullPathName() + " ") << "the path as the dialog gave it";
    EXPECT_TRUE (added.hasProperty ("folders") && added.hasProperty ("standardFolders") && added.hasProperty ("formats"));
    EXPECT_EQ (bridge.window().getWorkstation().getPluginScanner().getSearchFolders(), juce::StringArray (first.getFullPathName()));
    // Reads the settings file itself, since the scanner's list alone would not prove that the
    // folder was saved.
    EXPECT_TRUE (appSettingsFile().loadFileAsString().contains (first.getFullPathName())) << "saved under pluginSearchFolders";

    struct Case { juce::var paths; const char* result; };
    // The list holds just the first folder throughout these cases, because none of them adds
    // anything. The relative path is refused although it ends like the listed folder, and an array
    // without entries counts as a cancel.
    const Case cases[] = {
        { juce::Array<juce::var> { first.getFullPathName() }, "already_listed" },
        { juce::Array<juce::var> { first.getFullPathName().toUpperCase() }, "not_a_folder" },   // another folder, which does not exist
        { juce::Array<juce::var> { "plugins/first" }, "not_a_folder" },
        { juce::Array<juce::var> {}, "cancelled" },
    };

    for (const auto& c : cases)
        EXPECT_EQ (choose (c.paths).second["result"].toString(), c.result) << text (c.paths);

    // The dialog starts in the last listed folder; the 32nd folder is added, a 33rd is not.
    juce::StringArray listed;
    for (int i = 0; i < 31; ++i)
        listed.add (home.home.getChildFile ("plugins/f" + juce::String (i)).getFullPathName());
    // Replaces the whole list with 31 folders, f0 to f30, that do not exist on disk. The first
    // folder is no longer in it, so its refusal further down comes from the limit and not from
    // being a duplicate.
    bridge.window().getWorkstation().getPluginScanner().setSearchFolders (listed);
    const auto more = home.home.getChildFile ("plugins/more");
    more.createDirectory();
    const auto [lastDialog, thirtySecond] = choose (juce::Array<juce::var> { more.getFullPathName() });
    // Index 30 is the last of the 31 entries, so the dialog opens in f30 although that folder was
    // never created.
    EXPECT_EQ (lastDialog["start"].toString(), listed[30]);
    EXPECT_EQ (thirtySecond["result"].toString(), "added");
    EXPECT_EQ (choose (juce::Array<juce::var> { first.getFullPathName() }).second["result"].toString(), "too_many");
    // 31 listed folders plus the one added make 32, and the refused one has left the list as it
    // was.
    EXPECT_EQ (bridge.window().getWorkstation().getPluginScanner().getSearchFolders().size(), 32);
}

TEST_F (Choosers, AChosenFolderOrSessionFileBecomesWritable)
{
    const auto folder = home.home.getChildFile ("Chosen");
    folder.createDirectory();

    // This command answers at once that it has started, and the choice follows as an event. That
    // is why call can be used here, where the import commands need send.
    EXPECT_EQ (text (call ("fs.chooseDirectory")), text (json (R"({"started": true})")));
    const auto dialog = waitForDialog();
    EXPECT_EQ (dialog["title"].toString(), "Choose a folder");
    EXPECT_EQ (dialog["mode"].toString(), "openFolder");
    EXPECT_EQ (dialog["start"].toString(), KnownFolders::fromProcessEnvironment().documents().getFullPathName());
    answer ({ folder.getFullPathName() });
    EXPECT_EQ (text (waitForEvent ("directoryChosen")), text (json ("{\"path\": \"" + folder.getFullPathName() + "\"}")));

    const auto target = folder.getChildFile ("note.txt");
    // Writing a file below the folder shows that choosing it granted access. The sha256 member is
    // the digest of the two bytes that are to be written.
    const auto written = call ("fs.writeFileAtomic", json ("{\"path\": \"" + target.getFullPathName() + "\", \"contents\": \"hi\", \"sha256\": \""
                                                           + Sha256::ofBytes ("hi", 2) + "\"}"));
    EXPECT_TRUE ((bool) written["success"]) << text (written);

    // A folder deleted before the answer is a cancel.
    bridge.clearLines();
    // The cursor goes back together with the cleared lines; the earlier directoryChosen must be
    // gone too, or the wait below would end on it.
    seen = 0;
    const auto doomed = home.home.getChildFile ("Doomed");
    doomed.createDirectory();
    call ("fs.chooseDirectory");
    waitForDialog();
    // Deleted after the dialog opened and before it is answered, so the folder can only be found
    // missing when the answer is handled.
    doomed.deleteRecursively();
    answer ({ doomed.getFullPathName() });
    EXPECT_EQ (text (waitForEvent ("directoryChosen")), text (json (R"({"cancelled": true})")));

    // A session file: granted once however often it is chosen; its folder is writable.
    const auto session = makeFile ("Songs/One.ovs");
    // The second round chooses a file that is already granted and must report the same path again.
    for (int i = 0; i < 2; ++i)
    {
        bridge.clearLines();
        seen = 0;
        call ("fs.chooseProjectFile");
        const auto projectDialog = waitForDialog();
        EXPECT_EQ (projectDialog["title"].toString(), "Select a .ovs session file");
        EXPECT_EQ (projectDialog["patterns"].toString(), "*.ovs");
        answer ({ session.getFullPathName() });
        EXPECT_EQ (waitForEvent ("projectPathChosen")["path"].toString(), session.getFullPathName());
    }

    // This file was never chosen itself. The write succeeds only if choosing the session also
    // opened the folder around it.
    const auto beside = session.getSiblingFile ("beside.txt");
    const auto besideWrite = call ("fs.writeFileAtomic", json ("{\"path\": \"" + beside.getFullPathName() + "\", \"contents\": \"hi\", \"sha256\": \""
                                                               + Sha256::ofBytes ("hi", 2) + "\"}"));
    EXPECT_TRUE ((bool) besideWrite["success"]) << text (besideWrite);
}

TEST_F (Choosers, TheSaveDialogWritesThroughATemporarySiblingAndReportsTheHash)
{
    const auto folder = home.home.getChildFile ("Exports");
    const auto target = folder.getChildFile ("mix.wav");
    const auto source = makeFile ("Renders/r.wav", "render bytes");

    // base64 "aGVsbG8=" is "hello".
    struct Case { const char* name; juce::String params; juce::File chosen; bool success; juce::String content; };
    // The order matters, since the first four cases share one target. The first creates it with
    // "hello", the two failures must leave that "hello" in place, and the copy then replaces it
    // with "render bytes". The last case picks the source as its own target, which must succeed
    // without losing the content.
    const Case cases[] = {
        { "base64", R"({"saveRequestId": "s1", "base64": "aGVsbG8=", "defaultDirectory": ")" + folder.getFullPathName() + "\"}", target, true, "hello" },
        { "invalid base64", R"({"saveRequestId": "s2", "base64": "***"})", target, false, "hello" },
        { "missing source", R"({"saveRequestId": "s3", "sourcePath": "/nowhere/r.wav"})", target, false, "hello" },
        { "copy", R"({"saveRequestId": "s4", "sourcePath": ")" + source.getFullPathName() + "\"}", target, true, "render bytes" },
        { "onto itself", R"({"saveRequestId": "s5", "sourcePath": ")" + source.getFullPathName() + "\"}", source, true, "render bytes" },
    };

    for (const auto& c : cases)
    {
        bridge.clearLines();
        seen = 0;
        // The call returns before the dialog is answered; the request id it gives back is matched
        // with the event below.
        const auto started = call ("fs.saveFileDialog", json (c.params));
        EXPECT_TRUE ((bool) started["started"]) << c.name;
        const auto dialog = waitForDialog();
        EXPECT_EQ (dialog["title"].toString(), "Save file");
        EXPECT_EQ (dialog["mode"].toString(), "saveFile");
        EXPECT_TRUE ((bool) dialog["warnOverwrite"]);
        answer ({ c.chosen.getFullPathName() });
        const auto saved = waitForEvent ("fileSaved");
        EXPECT_EQ (saved["saveRequestId"].toString(), started["saveRequestId"].toString()) << c.name;
        EXPECT_EQ ((bool) saved["success"], c.success) << c.name;
        // The chosen path is reported for failures too, so the page can tell which save went
        // wrong.
        EXPECT_EQ (saved["path"].toString(), c.chosen.getFullPathName()) << c.name;
        // On success the reported digest must equal one computed anew from the file on disk; on
        // failure it is an empty text.
        EXPECT_EQ (saved["sha256"].toString(), c.success ? Sha256::ofFile (c.chosen) : juce::String()) << c.name;
        EXPECT_EQ (c.chosen.loadFileAsString(), c.content) << c.name;
        // Looks beside the chosen file for each outcome, so a failed save may not leave its
        // temporary file behind either.
        EXPECT_EQ (c.chosen.getParentDirectory().findChildFiles (juce::File::findFiles, false, "*.tmp").size(), 0) << c.name;
    }

    // The first save created its absolute default folder and started there.
    bridge.clearLines();
    seen = 0;
    call ("fs.saveFileDialog", json (R"({"saveRequestId": "c", "filename": "a.wav", "defaultDirectory": "relative/x"})"));
    // A relative default folder is not used: the dialog starts on the desktop, with the suggested
    // file name appended.
    EXPECT_EQ (waitForDialog()["start"].toString(), KnownFolders::fromProcessEnvironment().desktop().getChildFile ("a.wav").getFullPathName());
    cancel();
    EXPECT_EQ (text (waitForEvent ("fileSaved")), text (json (R"({"cancelled": true, "saveRequestId": "c"})")));
}

TEST_F (Choosers, ANewDialogReplacesTheOpenOneAndTheTeardownAbandonsIt)
{
    const auto wav = makeFile ("a.wav");
    // The two calls use different commands and ids, so the cancel that follows can be tied to the
    // first call and the chosen file to the second.
    const auto firstId = send ("fs.chooseMidiFiles");
    waitForDialog();
    const auto secondId = send ("fs.chooseAudioFiles");
    waitForDialog();

    // The replaced dialog's call is answered at once, as its user's cancel would be.
    EXPECT_EQ (juce::JSON::toString (waitForReply (firstId), true), R"({"files": [], "cancelled": true})");
    answer ({ wav.getFullPathName() });
    EXPECT_EQ (waitForReply (secondId)["files"].size(), 1);

    // Each call is answered once; an answer with no dialog open is ignored.
    answer ({ wav.getFullPathName() });
    // Gives a wrong extra reply the chance to arrive; counting straight after the answer could
    // pass too early.
    test::pumpMessagesPostedSoFar();
    // Counts replies to any id. The lines are not cleared in this test, so the number runs from
    // its beginning: one for the replaced dialog and one for the answered one.
    const auto countReplies = [this]
    {
        size_t replies = 0;
        for (const auto& line : bridge.lines)
            replies += line.hasProperty ("reply") ? 1 : 0;
        return replies;
    };
    EXPECT_EQ (countReplies(), 2u);

    send ("fs.chooseAudioFiles");
    waitForDialog();
    // Set while the third dialog is open, so the answer meets a teardown that has already begun
    // and the count must stay at 2.
    bridge.window().getWorkstation().teardownStarted = true;
    answer ({ wav.getFullPathName() });
    test::pumpMessagesPostedSoFar();
    EXPECT_EQ (countReplies(), 2u) << "nothing after the teardown began";
}

TEST_F (Choosers, TheBlockedPluginListIsAnsweredFromTheScanner)
{
    EXPECT_EQ (text (call ("plugins.getBlocked")), "[]");

    // The format comes from the id alone: the ending ".vst3" gives VST3, the prefix "AudioUnit:"
    // gives AU, and "/p/c.so" fits neither and gives Unknown. The second text, when it is not
    // empty, goes in brackets after the name, so "A" with "crashed" becomes "A (crashed)".
    PluginScanner::BlockedPluginRow rows[] { { "/p/A.vst3", "crashed", "scan_crash", "A" }, { "AudioUnit:x", "", "user", "B" },
                                             { "/p/c.so", "", "x", "C" } };
    EXPECT_EQ (text (bridge::blockedPluginRowsToVar ({ std::begin (rows), std::end (rows) })),
               text (json (R"j([{"id": "/p/A.vst3", "format": "VST3", "reason": "scan_crash", "name": "A (crashed)"},
                               {"id": "AudioUnit:x", "format": "AU", "reason": "user", "name": "B"},
                               {"id": "/p/c.so", "format": "Unknown", "reason": "x", "name": "C"}])j")));
}

TEST_F (Choosers, ARenderBeingSavedIsKeptUntilItsWriteEnds)
{
    const auto renders = temprender::rendersFolder();
    renders.createDirectory();
    const auto render = renders.getChildFile ("ostrevane_bounce_mix_1.wav");
    const auto other = renders.getChildFile ("ostrevane_bounce_mix_2.wav");
    render.replaceWithText ("render");
    other.replaceWithText ("other");

    call ("fs.saveFileDialog", json ("{\"saveRequestId\": \"r\", \"sourcePath\": \"" + render.getFullPathName() + "\"}"));
    waitForDialog();
    // The render counts as in use from the moment the dialog is open, before the user has picked a
    // target.
    EXPECT_TRUE (temprender::isInUse (render.getFullPathName()));

    // Queued for deletion meanwhile: the render in use stays, the other goes after the save.
    temprender::pendingDeletions().add (render);
    temprender::pendingDeletions().add (other);
    // This sweep runs with the dialog still open. The second render goes at once, and the one
    // being saved survives it.
    temprender::deletePendingRenders (temprender::pendingDeletions(), renders);
    EXPECT_TRUE (render.existsAsFile());
    EXPECT_FALSE (other.existsAsFile());

    const auto target = home.home.getChildFile ("mix.wav");
    answer ({ target.getFullPathName() });
    EXPECT_TRUE ((bool) waitForEvent ("fileSaved")["success"]);
    EXPECT_EQ (target.loadFileAsString(), "render");
    // Checked after the event, because the mark must last until the copy has finished and not just
    // until the dialog closes.
    EXPECT_FALSE (temprender::isInUse (render.getFullPathName()));
    EXPECT_FALSE (render.existsAsFile()) << "the write's end deletes what was queued";
    renders.deleteRecursively();
}
