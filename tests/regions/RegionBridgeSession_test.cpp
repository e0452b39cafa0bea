#include "support/SessionBridge.h"

#include <gtest/gtest.h>

namespace
{
using ostrevane::test::SessionBridge;

/** Regions driven the way the page drives them: request texts in, answers and
    "regionListV2" sync texts out. */
struct RegionBridgeSession : SessionBridge
{
    int syncsSeen = 0;

    /** Events reach the page after the reply: waits for the next "regionListV2" sync
        and answers its raw text, read from its snapshot (empty when none comes). */
    juce::String lastSyncText()
    {
        ostrevane::test::BridgeHarness::pumpUntil ([this] { return countOf ("regionListV2") > syncsSeen; }, 3000);
        syncsSeen = countOf ("regionListV2");
        return lastSentSyncText();
    }

    juce::String lastSentSyncText()
    {
        juce::var reference;

        for (const auto& line : bridge.lines)
            if (line.hasProperty ("event"))
                if (const auto envelope = juce::JSON::parse (line["event"].toString()); envelope["event"].toString() == "regionListV2")
                    reference = envelope["data"];

        if (! reference.isObject())
            return {};

        const auto resource = bridge.window().getResource ("/" + reference["resourcePath"].toString());
        return resource.has_value() ? resource->data.toString() : juce::String ("<missing snapshot>");
    }

    int countOf (const juce::String& name) const
    {
        int n = 0;

        for (const auto& e : eventNames())
            n += e == name ? 1 : 0;

        return n;
    }

    /** Outside strings, a compact text has no space or line break. */
    static bool isCompact (const juce::String& text)
    {
        bool inString = false, escaped = false;

        for (auto c : text)
        {
            if (inString)
            {
                if (escaped)            escaped = false;
                else if (c == '\\')     escaped = true;
                else if (c == '"')      inString = false;
            }
            else if (c == '"')          inString = true;
            else if (c == ' ' || c == '\n' || c == '\r' || c == '\t')
                return false;
        }

        return true;
    }

    static juce::StringArray idsOf (const juce::var& array)
    {
        juce::StringArray ids;

        if (const auto* a = array.getArray())
            for (const auto& v : *a)
                ids.add (v.isObject() ? v["id"].toString() : v.toString());

        return ids;
    }

    /** The regions a sync text carries: its full list or its upserts. */
    static juce::var regionsIn (const juce::var& sync) { return sync.hasProperty ("full") ? sync["full"] : sync["upserts"]; }

    static juce::String sortedIds (const juce::var& array)
    {
        auto ids = idsOf (array);
        ids.sort (false);
        return ids.joinIntoString (",");
    }

    juce::File writeWav (const juce::String& name, double seconds)
    {
        const auto file = home.scratch.file (name);
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (new juce::FileOutputStream (file), 48000.0, 2, 16, {}, 0));
        juce::AudioBuffer<float> buffer (2, static_cast<int> (seconds * 48000.0));
        buffer.clear();
        writer->writeFromAudioSampleBuffer (buffer, 0, buffer.getNumSamples());
        return file;
    }
};

TEST_F (RegionBridgeSession, ImportCreateMoveSplitAndMidiNotesKeepThePageListInStep)
{
    const auto wav = writeWav ("loop.wav", 4.0);

    // Import: the clip object.
    const auto imported = callText (R"({"method":"clips.import","id":"1","params":{"clipId":"clip-1","filePath":")"
                                    + wav.getFullPathName() + R"("}})");
    EXPECT_TRUE (static_cast<bool> (imported["success"]));
    EXPECT_EQ (imported["id"].toString(), "clip-1");
    EXPECT_EQ (static_cast<double> (imported["durationSec"]), 4.0);
    EXPECT_EQ (static_cast<int> (imported["channels"]), 2);

    EXPECT_EQ (callText (R"({"method":"clips.import","id":"2","params":{"filePath":"loop.wav"}})")["error"].toString(),
               "Clip file path must be absolute: loop.wav");

    ASSERT_TRUE (callText (R"({"method":"tracks.create","id":"3","params":{"type":"audio","id":"1700000000001"}})").isObject());
    ASSERT_TRUE (callText (R"({"method":"tracks.create","id":"4","params":{"type":"midi","id":"1700000000002"}})").isObject());

    // Create: the region, and the page's first sync, full, that carries it.
    const auto created = callText (R"({"method":"regions.create","id":"5","params":{"trackId":"1700000000001","clipId":"clip-1",)"
                                   R"("regionId":"a","startTicks":0,"endTicks":3840}})");
    EXPECT_EQ (created["id"].toString(), "a");
    EXPECT_EQ (created["clipId"].toString(), "clip-1");
    EXPECT_EQ (static_cast<double> (created["end"]["millis"]), 2000.0);

    EXPECT_TRUE (lastSyncText().startsWith ("{\"seq\":1,\"full\":[{")) << lastSentSyncText();
    auto sync = juce::JSON::parse (lastSentSyncText());
    EXPECT_EQ (idsOf (sync["full"]).joinIntoString (","), "a");
    EXPECT_TRUE (isCompact (lastSentSyncText())) << lastSentSyncText();

    // Move: the moved region travels (with one region, the change is the whole list,
    // which is sent full).
    const auto moved = callText (R"({"method":"regions.move","id":"6","params":{"regionId":"a","startTicks":1920,"endTicks":5760}})");
    EXPECT_EQ (static_cast<double> (moved["start"]["millis"]), 1000.0);
    sync = juce::JSON::parse (lastSyncText());
    EXPECT_EQ (static_cast<int> (sync["seq"]), 2);
    EXPECT_EQ (idsOf (regionsIn (sync)).joinIntoString (","), "a");

    // Split: both pieces, the right one under the id asked for.
    const auto pieces = callText (R"({"method":"regions.split","id":"7","params":{"regionId":"a","splitTicks":3840,"rightId":"b"}})");
    ASSERT_EQ (pieces.size(), 2);
    EXPECT_EQ (static_cast<double> (pieces[0]["end"]["millis"]), 2000.0);
    EXPECT_EQ (pieces[1]["id"].toString(), "b");
    EXPECT_EQ (static_cast<double> (pieces[1]["clipStartOffset"]["millis"]), 1000.0);
    sync = juce::JSON::parse (lastSyncText());
    EXPECT_EQ (sortedIds (regionsIn (sync)), "a,b");

    // A MIDI region with notes; the notes come back with their ids.
    const auto midi = callText (R"({"method":"regions.createMidi","id":"8","params":{"trackId":"1700000000002","regionId":"m",)"
                                R"("startTicks":0,"endTicks":7680,"midiNotes":[{"id":"n1","pitch":60,"startTicks":0,"durationTicks":480,"velocity":90},)"
                                R"({"id":"n2","pitch":64,"startTicks":960,"durationTicks":480,"velocity":80}]}})");
    EXPECT_EQ (midi["id"].toString(), "m");
    EXPECT_EQ (idsOf (midi["midiNotes"]).joinIntoString (","), "n1,n2");

    const auto appended = callText (R"({"method":"regions.appendMidiNotes","id":"9","params":{"regionId":"m",)"
                                    R"("midiNotes":[{"id":"n3","pitch":67,"startTicks":1920,"durationTicks":480,"velocity":70}]}})");
    EXPECT_EQ (idsOf (appended["midiNotes"]).joinIntoString (","), "n1,n2,n3");

    sync = juce::JSON::parse (lastSyncText());
    EXPECT_EQ (idsOf (sync["upserts"]).joinIntoString (","), "m");
    EXPECT_EQ (idsOf (sync["upserts"][0]["midiNotes"]).joinIntoString (","), "n1,n2,n3");

    // Delete: "removed" and the new order.
    callText (R"({"method":"regions.delete","id":"10","params":{"regionId":"a"}})");
    sync = juce::JSON::parse (lastSyncText());
    EXPECT_EQ (idsOf (sync["removed"]).joinIntoString (","), "a");
    EXPECT_EQ (sortedIds (sync["order"]), "b,m");

    // A command that changes no region sends nothing; a resync makes the next text full.
    const auto syncsBefore = countOf ("regionListV2");
    callText (R"({"method":"regions.setGain","id":"11","params":{"regionId":"nope","gainDb":3}})");
    ASSERT_TRUE (ostrevane::test::pumpMessagesPostedSoFar());
    EXPECT_EQ (countOf ("regionListV2"), syncsBefore);

    callText (R"({"method":"regions.resyncList","id":"12"})");
    EXPECT_TRUE (lastSyncText().startsWith (R"({"seq":)"));
    EXPECT_EQ (sortedIds (juce::JSON::parse (lastSentSyncText())["full"]), "b,m");
}

} // namespace
