#include "devices/MidiDeviceChangeNotifier.h"

#include <gtest/gtest.h>

using namespace ostrevane;
using Activity = MidiDeviceChangeNotifier::TransportActivity;

TEST (MidiDeviceChangeNotifier, ReportsAddedAndRemovedDevicesWithTheTransportActivity)
{
    juce::ScopedJuceInitialiser_GUI gui;

    juce::StringArray devices { "Keys", "Pads" };
    auto activity = Activity::idle;
    std::vector<MidiDeviceChangeNotifier::Change> changes;

    MidiDeviceChangeNotifier notifier ([&] { return activity; },
                                       [&] (const MidiDeviceChangeNotifier::Change& change) { changes.push_back (change); });
    notifier.setDeviceLister ([&] { return devices; });
    notifier.startWatching();

    // The list at the start is the baseline: nothing is reported for it.
    EXPECT_FALSE (notifier.checkNow());

    struct Step { juce::StringArray now; Activity activity; juce::StringArray added, removed; const char* activityText; };
    const Step steps[] = {
        { { "Keys", "Pads", "Drums" }, Activity::idle,      { "Drums" }, {},         "playing" },
        { { "Keys", "Drums" },         Activity::recording, {},          { "Pads" }, "recording" },
        { { "Pads" },                  Activity::playing,   { "Pads" },  { "Keys", "Drums" }, "playing" },
    };

    for (const auto& step : steps)
    {
        devices = step.now;
        activity = step.activity;
        ASSERT_TRUE (notifier.checkNow());
        ASSERT_FALSE (changes.empty());

        const auto sent = MidiDeviceChangeNotifier::changeToVar (changes.back());
        EXPECT_EQ (changes.back().added, step.added);
        EXPECT_EQ (changes.back().removed, step.removed);
        EXPECT_EQ (sent["added"].size(), step.added.size());
        EXPECT_EQ (sent["removed"].size(), step.removed.size());
        EXPECT_EQ (sent["activity"].toString(), step.activityText);
    }

    // The same list again is no change.
    const auto reported = changes.size();
    EXPECT_FALSE (notifier.checkNow());
    EXPECT_EQ (changes.size(), reported);
}
