/*
 * Pins down how a region is turned into JSON, both as an object from regionToVar and as text
 * pieces from buildRegionTextEntry, and requires the two to agree. The tests build wave and MIDI
 * clips on one track, set properties on their state, and check which keys come out and in what
 * order. The registration of source files under clip ids and the lookup of clips by id are covered
 * as well, since the JSON carries those ids.
 */
#include "base/JsonWriter.h"
#include "regions/ClipProperties.h"
#include "regions/RegionManager.h"
#include "support/RegionTestHost.h"
#include "support/VarKeys.h"

#include <gtest/gtest.h>

namespace
{
using namespace ostrevane::regions;
using ostrevane::test::RegionTestHost;

using ostrevane::test::keysOf;

/** No space or line break outside string literals. */
bool isCompact (const std::string& text)
{
    // escaped covers the one character after a backslash. In "a\" b" the inner quote must not end
    // the string, or the space after it would be taken for layout.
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
        else if (c == ' ' || c == '\n' || c == '\r' || c == '\t') return false;
    }

    return true;
}

struct RegionJsonTest : testing::Test
{
    RegionTestHost host;
    RegionManager manager { host };
    // Too large for a 32-bit integer, so the trackId check below fails if the id is narrowed on
    // its way to JSON.
    te::AudioTrack& track = host.addTrack ("1700000000000");
    juce::File wav = host.writeWav ("a.wav", 2.0);
};

TEST_F (RegionJsonTest, KeySetsFollowTheKindAndState)
{
    auto& registered = host.addWave (track, "r-wave", 0.0, 1.0, wav);
    EXPECT_TRUE (static_cast<bool> (manager.importClip ("clip-a", wav.getFullPathName())["success"]));

    auto& missing = host.addWave (track, "r-missing", 2.0, 3.0, host.home.scratch.file ("gone.wav"));
    missing.state.setProperty (props::ovAppClipId, "clip-gone", nullptr);
    missing.state.setProperty (props::ostrevaneAudioMissing, true, nullptr);
    // The file is absent, so its duration cannot be read. The region itself is 1 second long, so a
    // clipDuration of 750 can come only from this property.
    missing.state.setProperty (props::ostrevaneMissingClipDurationMs, 750.0, nullptr);

    auto& faded = host.addWave (track, "r-faded", 4.0, 6.0, wav);
    faded.state.setProperty (props::ostrevaneCrossfadeInMs, 12.0, nullptr);
    faded.state.setProperty (props::ostrevaneCrossfadeOutMs, 20.0, nullptr);
    faded.state.setProperty (props::ostrevaneLoopLengthMillis, 250.0, nullptr);
    // Half a second on purpose: crossfadeIn must report the stored 12 ms and not the clip's own
    // fade of 500 ms.
    dynamic_cast<te::WaveAudioClip&> (faded).setFadeIn (te::TimeDuration::fromSeconds (0.5));
    dynamic_cast<te::WaveAudioClip&> (faded).setFadeOut (te::TimeDuration::fromSeconds (0.5));
    faded.setMuted (true);

    auto midi = track.insertMIDIClip ("m", { te::TimePosition::fromSeconds (8.0), te::TimePosition::fromSeconds (9.0) });
    midi->state.setProperty (props::ovAppRegionId, "r-midi", nullptr);
    midi->state.setProperty (props::ostrevaneLinkGroupId, "g1", nullptr);
    applyRealTimeProperties (midi->state, juce::JSON::parse ("{\"x\":1}"));

    auto takes = track.insertMIDIClip ("m2", { te::TimePosition::fromSeconds (10.0), te::TimePosition::fromSeconds (11.0) });
    // The added take is what brings midiTakes and activeMidiTake into the expected keys.
    takes->addEmptyTake();

    using Content = MidiContent;
    struct Case { te::Clip* clip; Content content; const char* keys; };

    // The keys are joined in order, so a changed order fails like a missing key. leftOut drops
    // notes, controllers and takes, while placeholders keeps the keys for notes and controllers.
    // muted, audioMissing and loopLength show up just for the clips that have that state.
    const Case cases[] {
        { &registered, Content::full, "id trackId color start end clipId clipDuration loopEnabled clipGain" },
        { &missing, Content::full, "id trackId color start end clipId audioMissing clipDuration loopEnabled clipGain" },
        { &faded, Content::full, "id trackId color muted start end clipId clipDuration loopEnabled loopLength clipGain crossfadeIn" },
        { midi.get(), Content::full, "id trackId color start end midiNotes midiControllers linkGroupId realTimeProperties loopEnabled" },
        { midi.get(), Content::leftOut, "id trackId color start end linkGroupId realTimeProperties loopEnabled" },
        { midi.get(), Content::placeholders, "id trackId color start end midiNotes midiControllers linkGroupId realTimeProperties loopEnabled" },
        { takes.get(), Content::full, "id trackId color start end midiNotes midiControllers midiTakes activeMidiTake loopEnabled" },
        { takes.get(), Content::leftOut, "id trackId color start end loopEnabled" },
    };

    for (const auto& c : cases)
    {
        const auto object = manager.regionToVar (*c.clip, c.content);
        EXPECT_EQ (keysOf (object).joinIntoString (" "), c.keys) << c.clip->state[props::ovAppRegionId].toString()
                                                                 << " content " << static_cast<int> (c.content);
        EXPECT_TRUE (isCompact (ostrevane::json::toStdString (object, ostrevane::json::Layout::compact)));
    }

    const auto fadedObject = manager.regionToVar (faded);
    EXPECT_EQ (ostrevane::json::toStdString (fadedObject["loopLength"], ostrevane::json::Layout::compact), R"({"millis":250.0})");
    EXPECT_EQ (static_cast<double> (fadedObject["crossfadeIn"]["millis"]), 12.0);
    EXPECT_EQ (static_cast<double> (manager.regionToVar (missing)["clipDuration"]["millis"]), 750.0);
    EXPECT_EQ (static_cast<juce::int64> (fadedObject["trackId"]), 1700000000000);
    EXPECT_EQ (manager.regionToVar (registered)["clipId"].toString(), "clip-a");
    // The id is found in the clip's state too, not just in the JSON.
    EXPECT_EQ (registered.state[props::ovAppClipId].toString(), "clip-a");
}

TEST_F (RegionJsonTest, UnregisteredFilesAreRegisteredUnderANewClipId)
{
    auto& clip = host.addWave (track, "r1", 0.0, 1.0, wav);
    EXPECT_TRUE (manager.getAllClips().getArray()->isEmpty() == false);

    const auto clipId = clip.state[props::ovAppClipId].toString();
    EXPECT_TRUE (clipId.startsWith ("clip-"));

    const auto clips = manager.getAllClips();
    // One region on one file must give a single entry, whose id matches the one in the clip's
    // state.
    ASSERT_EQ (clips.size(), 1);
    EXPECT_EQ (clips[0]["id"].toString(), clipId);
    EXPECT_EQ (clips[0]["url"].toString(), wav.getFullPathName());
    EXPECT_EQ (static_cast<int> (clips[0]["channels"]), 1);
}

TEST_F (RegionJsonTest, TextEntryOfAMidiRegionKeepsItsNotesApart)
{
    auto midi = track.insertMIDIClip ("m", { te::TimePosition(), te::TimePosition::fromSeconds (2.0) });
    midi->state.setProperty (props::ovAppRegionId, "r-m", nullptr);
    midi->getSequence().addNote (60, te::BeatPosition::fromBeats (1.0), te::BeatDuration::fromBeats (1.0), 100, 0, nullptr);

    const auto entry = manager.buildRegionTextEntry (*midi);
    // rfind with position 0 can match only at the very start, so this is a starts-with test.
    EXPECT_TRUE (entry.prefix.rfind ("{\"id\":\"r-m\"", 0) == 0);
    // 12 is the length of "midiNotes": with its quotes and colon. The size check comes first
    // because substr throws when the subtraction wraps below zero.
    EXPECT_TRUE (entry.prefix.size() > 12 && entry.prefix.substr (entry.prefix.size() - 12) == "\"midiNotes\":");
    EXPECT_EQ (entry.notesText.front(), '[');
    EXPECT_TRUE (entry.suffix.rfind (",\"midiControllers\":[]", 0) == 0);

    // The entry leaves the closing brace to its user. With it added, the three pieces must equal
    // the text of regionToVar character for character, so a key added to one path must be added to
    // the other.
    const auto text = entry.prefix + entry.notesText + entry.suffix + "}";
    EXPECT_EQ (text, ostrevane::json::toStdString (manager.regionToVar (*midi), ostrevane::json::Layout::compact));

    auto& wave = host.addWave (track, "r-w", 3.0, 4.0, wav);
    const auto waveEntry = manager.buildRegionTextEntry (wave);
    // With no notes to keep apart, the whole wave entry sits in prefix, again without its closing
    // brace.
    EXPECT_TRUE (waveEntry.notesText.empty() && waveEntry.suffix.empty());
    EXPECT_NE (waveEntry.prefix.back(), '}');
    EXPECT_FALSE (waveEntry.provisional);

    host.addWave (track, "r-gone", 5.0, 6.0, host.home.scratch.file ("nothing.wav"));
    // The source file does not exist, which is what marks the entry as provisional, in contrast to
    // r-w above.
    EXPECT_TRUE (manager.buildRegionTextEntry (*track.getClips().getLast()).provisional);
}

TEST_F (RegionJsonTest, FindClipByIdTextOrItemNumber)
{
    auto& a = host.addWave (track, "region-1-0.5", 0.0, 1.0, wav);
    auto& b = host.addWave (track, "x", 2.0, 3.0, wav);

    EXPECT_EQ (manager.findClip ("region-1-0.5"), &a);
    // b carries the region id x, so this match can come only from its item number.
    EXPECT_EQ (manager.findClip (b.itemID.toString()), &b);
    EXPECT_EQ (manager.findClip ("nope"), nullptr);

    // The clips go away with the edit, so a and b must not be used from here on. The lookup has to
    // return null when there is no edit.
    host.edit.reset();
    EXPECT_EQ (manager.findClip ("x"), nullptr);
}

} // namespace
