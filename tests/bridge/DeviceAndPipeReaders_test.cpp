/*
 * Feeds file-reading commands names that would block or never end, and checks that each command
 * answers and that the session keeps serving. Opening a FIFO for reading waits until something
 * opens it for writing, and /dev/zero never reaches an end, so a reader that simply opened and
 * read them would hang. The fixture creates these files, and after each answer a further file call
 * probes that the bridge is still alive. The last test covers a race instead: a preview stopped
 * while its file is still being opened.
 */
#include "support/SessionBridge.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace
{
using namespace ostrevane;

/** Names from the page that lead to a FIFO without a writer or to an endless device.
    Every method that reads such a name answers, and the lane it ran on (or the message
    thread) goes on serving: a later file call on the same lane is answered too. */
struct DeviceAndPipeReaders : test::SessionBridge
{
    juce::File fifoWav = home.scratch.file ("pipe.wav"), fifoOvs = home.scratch.file ("pipe.ovs"), zeroOvs = home.scratch.file ("zero.ovs");

    void SetUp() override
    {
        ASSERT_EQ (::mkfifo (fifoWav.getFullPathName().toRawUTF8(), 0600), 0);
        ASSERT_EQ (::mkfifo (fifoOvs.getFullPathName().toRawUTF8(), 0600), 0);
        // Through the link the endless device also has an ordinary name ending in .ovs, so a look
        // at the extension alone does not reveal it.
        ASSERT_TRUE (juce::File ("/dev/zero").createSymbolicLink (zeroOvs, true));
    }

    // Quotes and escapes the path as a JSON string, so it can be put straight into the parameter
    // texts below.
    static juce::String q (const juce::File& f)   { return juce::JSON::toString (f.getFullPathName()); }
    static juce::String text (const juce::var& v)  { return juce::JSON::toString (v, true); }

    // The FIFO does exist, so the expected answer is true. Asking whether it exists does not need
    // to open it, which makes the call a harmless probe.
    bool lanesAnswer()
    {
        const auto exists = call ("fs.fileExists", json ("{\"path\": " + q (fifoWav) + "}"));
        return (bool) exists["exists"];
    }
};

TEST_F (DeviceAndPipeReaders, EachReaderAnswersAndItsLaneGoesOn)
{
    const auto song = q (home.home.getChildFile ("Song").getChildFile ("song.ovs"));
    const juce::File zero ("/dev/zero");

    // Commands refuse in different shapes, so each case brings its own predicate: preview.play
    // reports started as false with a message, the analyses return some error, and the upload
    // names a fixed code. session.setProjectPath reports no error at all, just an empty set of
    // migrated references.
    struct Case { const char* method; juce::String params; std::function<bool (const juce::var&)> refused; };
    const auto startedFalse = [] (const juce::var& r) { return r.isObject() && ! (bool) r["started"] && r["error"].toString().isNotEmpty(); };
    const auto anError = [] (const juce::var& r) { return r.isObject() && ! r["error"].isVoid(); };
    const auto caseRefused = [] (const juce::var& r) { return r["error"].toString() == "project_unreadable"; };
    const auto nothingMigrated = [] (const juce::var& r) { return text (r) == R"({"legacyStateRefs": {}})"; };

    const Case cases[] {
        { "session.setProjectPath",        "{\"path\": " + song + ", \"legacySourcePath\": " + q (fifoOvs) + "}", nothingMigrated },
        { "session.setProjectPath",        "{\"path\": " + song + ", \"legacySourcePath\": " + q (zero) + "}",    nothingMigrated },
        { "preview.play",                  "{\"filePath\": " + q (fifoWav) + "}",                               startedFalse },
        { "preview.play",                  "{\"filePath\": " + q (zero) + "}",                                  startedFalse },
        { "tempo.analyzeBeats",            "{\"filePath\": " + q (fifoWav) + "}",                               anError },
        { "tempo.analyzeKey",              "{\"filePath\": " + q (fifoWav) + "}",                               anError },
        { "audio.analyzeFile",             "{\"filePath\": " + q (fifoWav) + "}",                               anError },
        { "diagnostics.prepareCaseUpload", "{\"caseId\": \"c1\", \"sessionId\": \"s1\", \"maxBytes\": 100000, \"projectPath\": " + q (fifoOvs) + "}", caseRefused },
        { "diagnostics.prepareCaseUpload", "{\"caseId\": \"c1\", \"sessionId\": \"s1\", \"maxBytes\": 100000, \"projectPath\": " + q (zeroOvs) + "}", caseRefused },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.method) + " " + c.params);
        const auto answer = call (c.method, json (c.params));
        EXPECT_TRUE (c.refused (answer)) << text (answer);
        EXPECT_TRUE (lanesAnswer());
    }
}

TEST_F (DeviceAndPipeReaders, APreviewStoppedWhileItsFileOpensDoesNotStart)
{
    // The open runs on the file lane and is answered after the stop that came meanwhile:
    // the stop wins, and the first play says why it did not start.
    const auto wav = home.scratch.file ("tone.wav");
    {
        juce::WavAudioFormat format;
        std::unique_ptr<juce::AudioFormatWriter> writer (format.createWriterFor (new juce::FileOutputStream (wav), 44100.0, 1, 16, {}, 0));
        juce::AudioBuffer<float> samples (1, 44100);
        samples.clear();
        writer->writeFromAudioSampleBuffer (samples, 0, 44100);
    }

    bridge.clearLines();
    // Both requests go out before the test waits for any reply, so the stop can arrive while the
    // open is under way.
    bridge.sendCall (test::BridgeHarness::request ("preview.play", "p1", json ("{\"filePath\": " + q (wav) + "}")));
    bridge.sendCall (test::BridgeHarness::request ("preview.stop", "s1"));

    juce::String replyText;
    ASSERT_TRUE (bridge.pumpUntil ([&]
    {
        // The stop sends a reply too, so the lines are searched for the one whose id is p1.
        for (const auto& line : bridge.lines)
            if (line.hasProperty ("reply") && json (line["reply"].toString())["id"].toString() == "p1")
                replyText = line["reply"].toString();

        return replyText.isNotEmpty();
    }));

    const auto answer = resultOf (replyText);
    EXPECT_FALSE ((bool) answer["started"]);
    EXPECT_EQ (answer["error"].toString(), "Preview stopped before its file opened: " + wav.getFullPathName());
    // A file opened after the stop must not be left loaded in the player either.
    EXPECT_FALSE (bridge.window().getWorkstation().getFilePreviewPlayer().isLoaded());
}

} // namespace
