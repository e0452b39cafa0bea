/*
 * Feeds a TrackInputReport with hand-made replacement maps and checks which of them reach its
 * callback, and when. Until run() is called, notes are gathered in silence; run() gets the names
 * of the devices on the system and tells of the noted inputs among them; later notes are told as
 * they arrive. The callback's lines collect in `told`, so comparing that array checks order,
 * merging and repetition together.
 */
#include "engine/TrackInputReport.h"

#include <gtest/gtest.h>

using namespace ostrevane;
using ostrevane::engine::TrackInputReplacement, ostrevane::engine::TrackInputReport;

namespace
{
    struct TrackInputReportRun : ::testing::Test
    {
        juce::StringArray told;
        TrackInputReport report { [this] (const juce::String& requested, const TrackInputReplacement& entry)
                                  {
                                      told.add (requested + " -> " + entry.openInput + ": " + entry.trackNames.joinIntoString (","));
                                  } };

        // One requested input with the input that is open instead and the tracks concerned, in the
        // map form note() takes.
        static std::map<juce::String, TrackInputReplacement> replaced (const juce::String& requested, const juce::StringArray& tracks,
                                                                   const juce::String& open = "Mic")
        {
            return { { requested, { open, tracks } } };
        }
    };
}

TEST_F (TrackInputReportRun, WaitsForItsRunThenTellsOfDevicesOnTheSystemOnly)
{
    report.note (replaced ("USB Mic", { "Vox" }));
    report.note (replaced ("USB Mic", { "Vox", "Gtr" }));
    report.note (replaced ("Gone", { "Bass" }));
    report.note (replaced ("Desk", { "Keys" }, "Other"));
    EXPECT_TRUE (told.isEmpty()) << "nothing is said before the page is ready";

    report.run ({ "USB Mic", "Desk", "Mic" });
    EXPECT_EQ (told, juce::StringArray ({ "Desk -> Other: Keys", "USB Mic -> Mic: Vox,Gtr" }))
        << "merged, in the requested inputs' order, without the device that is nowhere";

    // Each requested input once a session, the unannounced absent one included.
    report.note (replaced ("USB Mic", { "Drums" }));
    report.note (replaced ("Gone", { "Bass" }));
    EXPECT_EQ (told.size(), 2);
}

TEST_F (TrackInputReportRun, AfterItsRunANewReplacementIsToldAtOnce)
{
    report.run ({});
    report.run ({ "Late" });            // one run a session

    report.note (replaced ("Late", {}));
    EXPECT_TRUE (told.isEmpty()) << "a replacement no track asked for is none";

    // The note with no tracks must not have used up the one telling a session allows, or this one
    // would stay silent.
    report.note (replaced ("Late", { "Vox" }));
    report.note (replaced ("Late", { "Vox" }));
    EXPECT_EQ (told, juce::StringArray ({ "Late -> Mic: Vox" }));
}

TEST_F (TrackInputReportRun, ANewSessionReportsAfresh)
{
    report.run ({});
    report.note (replaced ("USB Mic", { "Vox" }));

    // Forgets what was told as well as the run, so the same input waits again and is told a second
    // time.
    report.reset();
    EXPECT_FALSE (report.hasRun());
    report.note (replaced ("USB Mic", { "Gtr" }));
    report.run ({ "USB Mic" });

    EXPECT_EQ (told, juce::StringArray ({ "USB Mic -> Mic: Vox", "USB Mic -> Mic: Gtr" }));
}
