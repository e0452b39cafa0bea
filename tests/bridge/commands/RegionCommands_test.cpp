/*
 * Runs the clips and regions commands straight through dispatchRegionCommand, over a test Edit and
 * without a window. Some replies take a detour: their text goes to store(), which keeps it and
 * answers a reference, and the test uses that reference to find the text again. Command replies
 * and list pushes go through the same store and share one numbering. Pushed events are collected
 * by name, so the size of events tells whether a command pushed. Throughout, 1920 ticks make one
 * second.
 */
#include "bridge/commands/RegionCommands.h"
#include "regions/ClipProperties.h"
#include "support/RegionTestHost.h"

#include <gtest/gtest.h>

namespace
{
using namespace ostrevane;
using test::RegionTestHost;

juce::var parse (const char* text) { return juce::JSON::parse (text); }

/** The region commands over a test Edit, with the snapshots and events they produce. */
struct RegionCommandsTest : testing::Test
{
    // The order of the members matters: manager needs host, pusher needs manager, and context
    // needs both. The callbacks also use snapshots, events and hydrating, which therefore stand
    // before the pusher.
    RegionTestHost host;
    regions::RegionManager manager { host };
    std::vector<std::string> snapshots;
    std::vector<juce::String> events;
    bool hydrating = false;

    juce::var store (std::string text)
    {
        snapshots.push_back (std::move (text));
        // The sequence is the size after the text was added, so the first text has sequence 1 and
        // index 0. The returned var shares ownership of this object, and nothing has to delete it.
        auto* ref = new juce::DynamicObject();
        ref->setProperty ("resourcePath", "ostrevane/bridge-snapshots/" + juce::String ((int) snapshots.size()) + ".json");
        ref->setProperty ("sequence", (int) snapshots.size());
        return juce::var (ref);
    }

    // The callbacks read the fixture when they are called, so a test can flip hydrating at any
    // time. The event's payload is dropped and only its name is kept.
    regions::RegionListPusher pusher { manager, { [this] { return hydrating; },
                                                  [this] (std::string t) { return store (std::move (t)); },
                                                  [this] (const juce::String& e, const juce::var&) { events.push_back (e); },
                                                  {}, {} } };
    bridge::RegionCommandContext context { manager, pusher, [this] (std::string t) { return store (std::move (t)); },
                                           [this] { return hydrating; } };

    te::AudioTrack& track = host.addTrack ("1");
    juce::File wav = host.writeWav ("a.wav", 4.0);

    juce::var call (const juce::String& method, const juce::var& params = {})
    {
        return bridge::dispatchRegionCommand (context, method, params);
    }

    juce::var call (const juce::String& method, const char* params) { return call (method, parse (params)); }

    // Turns sequence 1 back into index 0. A reply without a sequence reads as 0, which wraps round
    // to a huge index, and at() then throws instead of returning some other snapshot.
    const std::string& lastSnapshotOf (const juce::var& reference) const
    {
        return snapshots.at ((size_t) static_cast<int> (reference["sequence"]) - 1);
    }

    // Joins code and message with a space; a reply without an error gives just that space.
    static juce::String error (const juce::var& v)
    {
        return v["error"]["code"].toString() + " " + v["error"]["message"].toString();
    }
};

TEST_F (RegionCommandsTest, ClipsImportAnswersItsObjectOrTheExactRefusal)
{
    const auto folder = host.home.scratch.root.getFullPathName();
    auto* params = new juce::DynamicObject();
    params->setProperty ("filePath", wav.getFullPathName());
    params->setProperty ("clipId", "clip-1");

    const auto ok = call ("clips.import", juce::var (params));
    EXPECT_EQ (juce::JSON::toString (ok, true),
               "{\"success\": true, \"id\": \"clip-1\", \"url\": \"" + wav.getFullPathName() + "\", \"durationSec\": 4.0, \"sampleRate\": 44100.0, \"channels\": 1}");

    struct Case { juce::String path, error; };

    // An empty or relative path already fails the absolute check. The folder does exist, but it is
    // not a file and gets the same message as a missing one.
    const Case cases[] {
        { "", "Clip file path must be absolute: " },
        { "a.wav", "Clip file path must be absolute: a.wav" },
        { folder + "/missing.wav", "Clip file does not exist: " + folder + "/missing.wav" },
        { folder, "Clip file does not exist: " + folder },
    };

    for (const auto& c : cases)
    {
        auto* p = new juce::DynamicObject();
        p->setProperty ("filePath", c.path);
        const auto answer = call ("clips.import", juce::var (p));
        EXPECT_FALSE (static_cast<bool> (answer["success"])) << c.path;
        EXPECT_EQ (answer["error"].toString(), c.error) << c.path;
    }

    EXPECT_EQ (call ("clips.getAll").size(), 1);
    // removedCount counts the ids in the request, not the clips found: x and y are unknown and
    // still make it 3. A string in place of the list counts as no ids.
    EXPECT_EQ (static_cast<int> (call ("clips.remove", R"({"clipIds":["clip-1","x","y"]})")["removedCount"]), 3);
    EXPECT_EQ (static_cast<int> (call ("clips.remove", R"({"clipIds":"clip-1"})")["removedCount"]), 0);
    EXPECT_EQ (call ("clips.getAll").size(), 0);
}

TEST_F (RegionCommandsTest, UnknownMethodsAnswerThePlainText)
{
    EXPECT_EQ (call ("clips.explode").toString(), "error: unknown regions method: clips.explode");
    EXPECT_EQ (call ("regions.timeTravel").toString(), "error: unknown regions method: regions.timeTravel");
}

TEST_F (RegionCommandsTest, EditCommandsPushAndAnswerAsTheirTableSays)
{
    host.addWave (track, "r1", 0.0, 1.0, wav);

    // The region now runs from 1 s to 2 s. The reply is a reference to a snapshot, and the move
    // pushes one event.
    const auto moved = call ("regions.move", R"({"regionId":"r1","startTicks":1920,"endTicks":3840})");
    ASSERT_TRUE (moved.hasProperty ("resourcePath"));
    EXPECT_EQ (static_cast<double> (juce::JSON::parse (juce::String (lastSnapshotOf (moved)))["start"]["millis"]), 1000.0);
    EXPECT_EQ (events.size(), 1u);

    EXPECT_EQ (error (call ("regions.move", R"({"regionId":"nope"})")), "NOT_FOUND Region not found");

    // Counted after the refused move, so the comparison covers the refused delete alone.
    const auto before = events.size();
    EXPECT_EQ (error (call ("regions.delete", R"({"regionId":"nope"})")), "NOT_FOUND Region not found");
    EXPECT_EQ (events.size(), before);

    // Tick 1920 is where the region starts since the move, and a point on the edge is not inside
    // it.
    EXPECT_EQ (error (call ("regions.split", R"({"regionId":"r1","splitTicks":1920})")),
               "NOT_FOUND Region (or split point outside region) not found");
    // An unknown region gives void here, where move and delete give an error object.
    EXPECT_TRUE (call ("regions.setGain", R"({"regionId":"nope"})").isVoid());

    // 960 ticks are 500 ms. The gain on the next line asks for 40 dB and is held at 24.
    const auto faded = call ("regions.setFade", R"({"regionId":"r1","fadeInTicks":960})");
    EXPECT_EQ (static_cast<double> (faded["fadeIn"]["millis"]), 500.0);
    EXPECT_EQ (static_cast<double> (call ("regions.setGain", R"({"regionId":"r1","gainDb":40})")["clipGain"]), 24.0);

    const auto deleted = call ("regions.delete", R"({"regionId":"r1"})");
    EXPECT_EQ (juce::JSON::toString (deleted, true), "{\"success\": true, \"regionId\": \"r1\"}");
}

TEST_F (RegionCommandsTest, ListCommandsAndPushes)
{
    host.addWave (track, "r1", 0.0, 1.0, wav);

    const auto all = call ("regions.getAll");
    EXPECT_EQ (lastSnapshotOf (all), manager.getRegionListJson());
    EXPECT_EQ (static_cast<int> (call ("regions.getCount")["count"]), 1);

    // While this is set, the forSubscription flag decides the reply: with false the caller still
    // gets a snapshot reference.
    hydrating = true;
    EXPECT_EQ (call ("regions.getAll", R"({"forSubscription":true})").size(), 0);
    EXPECT_TRUE (call ("regions.getAll", R"({"forSubscription":false})").hasProperty ("resourcePath"));
    hydrating = false;

    // The first push is full; a resync pushes again although nothing changed.
    pusher.pushRegionList (false);
    // Nothing changed since the push before, so no event is sent. It uses up no number either, as
    // the resync below is seq 2.
    pusher.pushRegionList (false);
    ASSERT_EQ (events.size(), 1u);

    EXPECT_TRUE (static_cast<bool> (call ("regions.resyncList")["success"]));
    ASSERT_EQ (events.size(), 2u);
    // With position 0, rfind can match only at the start, which makes this a prefix test.
    EXPECT_EQ (snapshots.back().rfind ("{\"seq\":2,\"full\":", 0), 0u);

    EXPECT_FALSE (static_cast<bool> (call ("regions.cancelJob", R"({"jobId":"j"})")["cancelled"]));
}

TEST_F (RegionCommandsTest, MidiCommands)
{
    // Start and end may use different units: 1500 ms is 1.5 x 1920 = 2880 ticks. The omit flag
    // keeps the notes out of the reply.
    const auto created = call ("regions.createMidi", R"({"trackId":"1","regionId":"m","startMillis":1500,"endTicks":7680,
                                                       "midiNotes":[{"pitch":60}],"omitMidiContentInResult":true})");
    EXPECT_EQ (static_cast<double> (created["start"]["ticks"]), 2880.0);
    EXPECT_FALSE (created.hasProperty ("midiNotes"));
    EXPECT_TRUE (call ("regions.createMidi", R"({"trackId":"nope"})").isVoid());

    host.addWave (track, "audio", 10.0, 11.0, wav);

    const auto pushes = events.size();
    // The region is a MIDI one, but the request names no take, which is a validation error. Index
    // 0 is accepted further down. Neither refusal may push the list.
    EXPECT_EQ (error (call ("regions.selectMidiTake", R"({"regionId":"m"})")), "VALIDATION No such MIDI take");
    EXPECT_EQ (error (call ("regions.selectMidiTake", R"({"regionId":"audio","takeIndex":0})")), "NOT_FOUND MIDI region not found");
    EXPECT_EQ (events.size(), pushes);

    EXPECT_EQ (call ("regions.selectMidiTake", R"({"regionId":"m","takeIndex":0})")["id"].toString(), "m");
    EXPECT_EQ (error (call ("regions.setMidiNotes", R"({"regionId":"audio","midiNotes":[]})")), "NOT_FOUND MIDI region not found");
    EXPECT_EQ (error (call ("regions.setRealTimeProperties", R"({"regionId":"audio","realTimeProperties":{}})")),
               "NOT_FOUND MIDI region not found");
    EXPECT_EQ (call ("regions.upsertMidiNotes", R"({"regionId":"m","midiNotes":[{"pitch":60,"velocity":20}]})")["midiNotes"][0]["velocity"].toString(), "20");
    // An operation on an audio region is left out of the count and raises no error.
    EXPECT_EQ (static_cast<int> (call ("regions.setPlaybackMidi", R"({"ops":[{"regionId":"audio"}]})")["applied"]), 0);
}

TEST_F (RegionCommandsTest, SetClipIdSwapsTheAudioAndKeepsEverythingElse)
{
    const auto other = host.writeWav ("b.wav", 8.0, 2);
    const auto gone = host.writeWav ("c.wav", 1.0);
    call ("clips.import", juce::JSON::parse (R"({"clipId":"clip-b","filePath":")" + other.getFullPathName() + "\"}"));
    call ("clips.import", juce::JSON::parse (R"({"clipId":"clip-gone","filePath":")" + gone.getFullPathName() + "\"}"));
    // An import needs its file to exist, so the file is deleted only after it was registered. This
    // leaves a known clip id whose audio is gone.
    ASSERT_TRUE (gone.deleteFile());

    auto& clip = host.addWave (track, "r1", 1.0, 3.0, wav);
    clip.setColour (juce::Colour (0xff112233));
    // These are set by hand to give the swap something to act on: it must carry the loop flag over
    // and remove the two missing-audio properties.
    clip.state.setProperty (te::IDs::ostrevaneLoopEnabled, true, nullptr);
    clip.state.setProperty (te::IDs::ostrevaneAudioMissing, true, nullptr);
    clip.state.setProperty (te::IDs::ostrevaneMissingClipDurationMs, 1234.0, nullptr);
    call ("regions.setGain", R"({"regionId":"r1","gainDb":-6})");
    call ("regions.setFade", R"({"regionId":"r1","fadeInTicks":480,"fadeOutTicks":960})");
    call ("regions.createMidi", R"({"trackId":"1","regionId":"m","startTicks":9600,"endTicks":11520})");

    // Null, and nothing changes, for each thing that is missing.
    const std::pair<const char*, const char*> refused[] {
        { "nope", "clip-b" }, { "r1", "clip-unknown" }, { "r1", "clip-gone" }, { "m", "clip-b" }, { "", "" },
    };

    // Writes r1 out afresh at each call, so the comparison after the refusals notices a change in
    // anything regionToVar reports. The found clip is dereferenced, so r1 must be on the track
    // whenever this runs.
    const auto regionText = [this] { return juce::JSON::toString (manager.regionToVar (*manager.findClip ("r1")), true); };
    const auto before = regionText();

    // The rows are, in turn, an unknown region, an unknown clip id, a clip whose file was deleted,
    // a MIDI region, and two empty ids.
    for (const auto& [region, clipId] : refused)
    {
        auto* p = new juce::DynamicObject();
        p->setProperty ("regionId", region);
        p->setProperty ("clipId", clipId);
        EXPECT_TRUE (call ("regions.setClipId", juce::var (p)).isVoid()) << region << " " << clipId;
    }

    EXPECT_EQ (regionText(), before);

    const auto pushes = events.size();
    // The region keeps its place from 1 s to 3 s while clipDuration becomes the new file's 8 s.
    // The fades of 480 and 960 ticks must come back as 250 and 500 ms, and the gain as -6.
    const auto swapped = call ("regions.setClipId", R"({"regionId":"r1","clipId":"clip-b"})");
    EXPECT_EQ (events.size(), pushes + 1) << "the region list is pushed";
    EXPECT_EQ (swapped["id"].toString(), "r1");
    EXPECT_EQ (swapped["clipId"].toString(), "clip-b");
    EXPECT_FALSE (swapped.hasProperty ("audioMissing"));
    EXPECT_EQ (static_cast<double> (swapped["start"]["millis"]), 1000.0);
    EXPECT_EQ (static_cast<double> (swapped["end"]["millis"]), 3000.0);
    EXPECT_EQ (static_cast<double> (swapped["clipDuration"]["millis"]), 8000.0) << "the new file's length";
    EXPECT_EQ (static_cast<double> (swapped["clipGain"]), -6.0);
    EXPECT_EQ (static_cast<double> (swapped["fadeIn"]["millis"]), 250.0);
    EXPECT_EQ (static_cast<double> (swapped["fadeOut"]["millis"]), 500.0);
    EXPECT_TRUE (static_cast<bool> (swapped["loopEnabled"]));
    // The expected colour is taken from the text saved before the swap, so the test needn't know
    // how a colour is written.
    EXPECT_EQ (swapped["color"], juce::JSON::parse (before)["color"]);

    // One clip in the old one's place, playing the new file.
    EXPECT_EQ (static_cast<int> (call ("regions.getCount")["count"]), 2);
    // The count of 2 above is r1 and the MIDI region m. The clip is looked up again by id, because
    // the earlier reference was taken before the swap.
    auto* now = dynamic_cast<te::WaveAudioClip*> (manager.findClip ("r1"));
    ASSERT_NE (now, nullptr);
    EXPECT_EQ (now->getSourceFile(), other);
    EXPECT_FALSE (now->state.hasProperty (te::IDs::ostrevaneMissingClipDurationMs));
}

} // namespace
