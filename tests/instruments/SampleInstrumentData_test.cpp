/*
 * Checks how an installed instrument folder is read back: its instrument.json is parsed, the
 * sample files it names are decoded, and the result is a state with either data or an error text.
 * Each test writes small WAV files of known level into a scratch folder, describes them with
 * describe() and calls load(). A folder without a description is missing, whereas one with an
 * unusable description or sample has failed.
 */
#include "SampleContentFiles.h"
#include "instruments/SampleInstrumentData.h"
#include "support/ScratchFolder.h"

#include <gtest/gtest.h>

using namespace ostrevane::instruments;
using namespace ostrevane::test;

namespace
{
    struct LoadingTest : ::testing::Test
    {
        ScratchFolder folder;
        // Handed to the loader with each load; setting it makes the next load give up.
        std::atomic<bool> closing { false };

        void describe (const juce::String& json)
        {
            folder.file ("instrument.json").replaceWithText (json);
        }

        InstrumentLoadResult load()    { return loadInstalledInstrument (folder.root, "piano", closing); }
    };
}

TEST_F (LoadingTest, AFolderWithoutDescriptionIsMissing)
{
    // Missing is a normal answer, so it comes without an error text.
    auto result = load();
    EXPECT_EQ (result.state, ContentState::missing);
    EXPECT_TRUE (result.error.isEmpty());
    EXPECT_EQ (result.data, nullptr);

    // A folder of that name is not a description, so the state stays missing.
    folder.file ("instrument.json").createDirectory();
    EXPECT_EQ (load().state, ContentState::missing);
}

TEST_F (LoadingTest, UnusableDescriptionsAreIncomplete)
{
    // Both files exist, so the entry naming sub/zone-b.wav is refused for its path and not for
    // want of a file.
    writeWav (folder.file ("zone-a.wav"), 100);
    writeWav (folder.file ("sub/zone-b.wav"), 100);

    for (const char* json : { R"({"zones": []})", R"({"zones": {}})", "not json", "[1]",
                              R"({"zones": [{"file": "sub/zone-b.wav"}]})", R"({"zones": [{"file": "..\\zone-a.wav"}]})",
                              R"({"zones": [{"file": ""}]})", R"({"zones": [{"file": "absent.wav"}]})" })
    {
        describe (json);
        const auto result = load();
        EXPECT_EQ (result.state, ContentState::failed) << json;
        EXPECT_EQ (result.error, "The downloaded instrument is incomplete") << json;
    }
}

TEST_F (LoadingTest, ZonesAreSortedClampedAndNormalised)
{
    writeWav (folder.file ("a.wav"), 100, 1, 0.5f);
    writeWav (folder.file ("b.wav"), 100, 1, 0.25f);
    writeWav (folder.file ("c.wav"), 100, 6, 0.25f);
    // The six zones cover the cases together: a missing note becomes 60, 200 is clamped to 127 and
    // -5 to 0. Sorting then gives 0, 48, 48, 60, 72, 127.
    describe (R"({"revision": 3, "defaultADSR": {"attack": 20},
                  "zones": [{"file": "a.wav", "note": 72}, {"file": "b.wav", "note": 48}, {"file": "a.wav"},
                            {"file": "c.wav", "note": 48}, {"file": "b.wav", "note": 200}, {"file": "b.wav", "note": -5}]})");

    const auto result = load();
    ASSERT_EQ (result.state, ContentState::ready) << result.error;
    const auto& data = *result.data;
    EXPECT_EQ (data.id, "piano");
    EXPECT_EQ (data.revision, "3");
    EXPECT_TRUE (data.hasDefaultAdsr);
    EXPECT_EQ (data.defaultAdsr.attack, 20.0f);
    // The description sets the attack alone, so the release comes from the defaults.
    EXPECT_EQ (data.defaultAdsr.release, 200.0f);

    std::vector<int> notes;
    for (const auto& zone : data.zones)
        notes.push_back (zone.note);
    EXPECT_EQ (notes, (std::vector<int> { 0, 48, 48, 60, 72, 127 }));
    // Equal notes must keep their written order; the mono b.wav was listed before the six-channel
    // c.wav.
    EXPECT_EQ (data.zones[1].audio.getNumChannels(), 1) << "the first 48 stays first";
    EXPECT_EQ (data.zones[2].audio.getNumChannels(), 2) << "six channels keep two";
    // One gain serves all zones, taken from the loudest: a.wav peaks at 0.5, and 1 / 0.5 = 2. The
    // tolerance covers 16-bit rounding.
    EXPECT_NEAR (data.normalisationGain, 2.0f, 0.01f);
}

TEST_F (LoadingTest, DefaultsAndEmptySamples)
{
    writeWav (folder.file ("z.wav"), 0);
    writeWav (folder.file ("a.wav"), 100, 1, 0.0f);
    // An array is no usable envelope, so it is ignored and the load still succeeds. With a peak of
    // 0 there is nothing to divide by, and the gain stays 1.
    describe (R"({"defaultADSR": [1, 2], "zones": [{"file": "a.wav"}]})");

    auto result = load();
    ASSERT_EQ (result.state, ContentState::ready);
    EXPECT_FALSE (result.data->hasDefaultAdsr);
    EXPECT_EQ (result.data->normalisationGain, 1.0f) << "silent files";
    EXPECT_EQ (result.data->revision, "");

    // A file with no frames is an error, unlike a silent one, and it fails the whole instrument
    // although a.wav is good.
    describe (R"({"zones": [{"file": "z.wav"}, {"file": "a.wav"}]})");
    result = load();
    EXPECT_EQ (result.state, ContentState::failed);
    EXPECT_EQ (result.error, "This sample is empty (z.wav)");

    closing = true;
    describe (R"({"zones": [{"file": "a.wav"}]})");
    EXPECT_EQ (load().error, "Ostrevane is closing");
}

TEST_F (LoadingTest, LongFilesAreCutAtSixtySeconds)
{
    // 90 seconds at 48000 are 4320000 frames; the cut at 60 seconds leaves 2880000.
    writeWav (folder.file ("long.wav"), 48000 * 90);
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    const auto decoded = decodeSampleFile (formats, folder.file ("long.wav"), 61);
    ASSERT_TRUE (decoded.ok);
    EXPECT_EQ (decoded.audio.getNumSamples(), 2880000);
    EXPECT_EQ (decoded.note, 61);

    // The extension says WAV but the content does not, so the error comes from reading the file
    // and names it.
    folder.file ("text.wav").replaceWithText ("not audio");
    EXPECT_EQ (decodeSampleFile (formats, folder.file ("text.wav"), 60).error, "This sample could not be read (text.wav)");
}
