/*
 * Drives the notifier by hand through a list of port changes and checks which of them it
 * announces. The lister and the activity callback read local variables, so each step assigns those
 * and calls checkNow(), which compares against the list seen last. Changes found while the
 * transport is idle update that list silently; those found while it plays or records reach the
 * callback.
 */
#include "devices/MidiDeviceChangeNotifier.h"

#include <gtest/gtest.h>

using namespace ostrevane;
using namespace ostrevane::devices;
using Activity = MidiDeviceChangeNotifier::TransportActivity;

namespace
{
juce::Array<juce::MidiDeviceInfo> ports (std::initializer_list<std::pair<const char*, const char*>> namesAndIds)
{
    juce::Array<juce::MidiDeviceInfo> list;
    for (auto [name, id] : namesAndIds)
        list.add ({ name, id });
    return list;
}
}

TEST (MidiDeviceChangeNotifier, ReportsChangesByIdentifierOnlyWhileTheTransportRuns)
{
    juce::ScopedJuceInitialiser_GUI gui;

    auto devices = ports ({ { "Keys", "k" }, { "Pads", "p" } });
    auto activity = Activity::recording;
    std::vector<MidiDeviceChangeNotifier::Change> changes;

    // The lambdas hold references, so the variables they read are declared first and outlive the
    // notifier.
    MidiDeviceChangeNotifier notifier ([&] { return activity; },
                                       [&] (const MidiDeviceChangeNotifier::Change& change) { changes.push_back (change); });
    // The lister has to be in place before startWatching(), which takes the baseline from it.
    notifier.setDeviceLister ([&] { return devices; });
    notifier.startWatching();
    EXPECT_TRUE (changes.empty()) << "the first list is the baseline, whatever the transport does";
    EXPECT_FALSE (notifier.checkNow());

    struct Step { juce::Array<juce::MidiDeviceInfo> now; Activity activity; bool reported; juce::StringArray added, removed; const char* activityText; };
    // The steps build on each other. Drums arrives while idle, so the second step reports only
    // Pads as removed, not Drums as added. In the fourth, Pads returns as Drums leaves, and one
    // change carries both.
    const Step steps[] = {
        // Plugged in while stopped: known from now on, never announced.
        { ports ({ { "Keys", "k" }, { "Pads", "p" }, { "Drums", "d" } }), Activity::idle, false, {}, {}, "" },
        { ports ({ { "Keys", "k" }, { "Drums", "d" } }),                  Activity::recording, true, {}, { "Pads" }, "recording" },
        // A new name under the same identifier is the same device.
        { ports ({ { "Keys (2)", "k" }, { "Drums", "d" } }),              Activity::playing, false, {}, {}, "" },
        { ports ({ { "Keys (2)", "k" }, { "Pads", "p" } }),               Activity::playing, true, { "Pads" }, { "Drums" }, "playing" },
        { ports ({ { "Pads", "p" } }),                                    Activity::idle, false, {}, {}, "" },
    };

    for (const auto& step : steps)
    {
        devices = step.now;
        activity = step.activity;
        const auto before = changes.size();
        EXPECT_EQ (notifier.checkNow(), step.reported);
        // Stops the test here if no change was added, since back() below needs one.
        ASSERT_EQ (changes.size(), before + (step.reported ? 1u : 0u));

        if (! step.reported)
            continue;

        const auto sent = MidiDeviceChangeNotifier::changeToVar (changes.back());
        EXPECT_EQ (changes.back().added, step.added);
        EXPECT_EQ (changes.back().removed, step.removed);
        // The expected text is parsed and printed again so that both sides get the same
        // formatting; the property order still counts.
        EXPECT_EQ (juce::JSON::toString (sent, true),
                   juce::JSON::toString (juce::JSON::parse ("{\"added\": " + juce::JSON::toString (stringArrayToVar (step.added), true)
                                                            + ", \"removed\": " + juce::JSON::toString (stringArrayToVar (step.removed), true)
                                                            + ", \"activity\": \"" + step.activityText + "\"}"), true));
    }

    EXPECT_EQ (MidiDeviceChangeNotifier::pollIntervalMs, 1000);
}
