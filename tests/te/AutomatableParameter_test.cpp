/*
 * Checks how a parameter arrives at its current value: from explicit sets that are clamped or
 * snapped, an attached tree property, an automation curve or a hosted JUCE parameter. The fixture
 * builds one parameter on a plug-in node with a Recorder listening; tests change a source, then
 * compare the value with what the Recorder heard. parameterChanged() is expected before a set
 * returns, whereas the burst of current-value notifications is gathered while the message loop is
 * pumped.
 */
#include "support/Waiting.h"
#include "te/AutomatableParameter.h"
#include "te/AutomationRecordManager.h"
#include "te/Identifiers.h"
#include "te/TempoSequence.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace IDs = te::IDs;
using te::TimePosition;

namespace
{
    TimePosition secs (double s)    { return TimePosition::fromSeconds (s); }

    // Writes down the callbacks for later comparison. `gestures` counts begins and ends together,
    // so one complete gesture adds 2.
    struct Recorder : te::AutomatableParameter::Listener
    {
        std::vector<float> changes;
        // Filled in step with `currentValues`: the same index is the same notification.
        std::vector<juce::uint32> currentValueTimes;
        std::vector<float> currentValues;
        int gestures = 0, curveChanges = 0;

        void parameterChanged (te::AutomatableParameter&, float v) override    { changes.push_back (v); }
        void parameterChangeGestureBegin (te::AutomatableParameter&) override  { ++gestures; }
        void parameterChangeGestureEnd (te::AutomatableParameter&) override    { ++gestures; }
        void curveHasChanged (te::AutomatableParameter&) override              { ++curveChanges; }

        void currentValueChanged (te::AutomatableParameter& p) override
        {
            currentValueTimes.push_back (juce::Time::getMillisecondCounter());
            currentValues.push_back (p.getCurrentValue());
        }
    };

    // Declaration order matters: `param` is built from `plugin`, `tempo` and `switches`, so they
    // come before it and outlive it.
    struct DepthParameter : ::testing::Test
    {
        juce::ScopedJuceInitialiser_GUI juce;
        juce::ValueTree edit { IDs::EDIT };
        te::TempoSequence tempo { edit.getOrCreateChildWithName (IDs::TEMPOSEQUENCE, nullptr) };
        juce::ValueTree plugin { IDs::PLUGIN, { { IDs::type, "ovTest" } } };
        juce::UndoManager undo;
        te::AutomationRecordManager switches;
        te::AutomatableParameter::Ptr param { new te::AutomatableParameter ({ "depth", "Modulation depth", { 0.0f, 1.0f }, 0.5f,
                                                                               nullptr, plugin, &tempo, nullptr, &switches }) };
        Recorder recorder;

        DepthParameter()    { param->addListener (&recorder); }
        // `recorder` is declared after `param` and so destroyed before it; it has to leave the
        // listener list first.
        ~DepthParameter() override  { param->removeListener (&recorder); }

        static void pump (int ms)   { juce::MessageManager::getInstance()->runDispatchLoopUntil (ms); }
    };
} // namespace

TEST_F (DepthParameter, SetParameterClampsAndNotifiesBeforeReturning)
{
    EXPECT_EQ (param->getCurrentValue(), 0.5f);
    EXPECT_EQ (param->getParameterShortName (3), "Mod");

    struct Case { float requested, expected; };

    // The range is 0 to 1, so 2 becomes 1 and -1 becomes 0. There is no pump() here: the listener
    // must have had the clamped value by the time setParameter() returns.
    for (const auto& c : { Case { 0.25f, 0.25f }, Case { 2.0f, 1.0f }, Case { -1.0f, 0.0f } })
    {
        param->setParameter (c.requested, juce::sendNotification);
        ASSERT_FALSE (recorder.changes.empty());
        EXPECT_EQ (recorder.changes.back(), c.expected);
        EXPECT_EQ (param->getCurrentValue(), c.expected);
    }

    // A NaN is expected to make no call although notification is asked for, and the silent 0.75
    // changes the value without one.
    const auto calls = recorder.changes.size();
    param->setParameter (NAN, juce::sendNotification);
    param->setParameter (0.75f, juce::dontSendNotification);
    EXPECT_EQ (recorder.changes.size(), calls);
    EXPECT_EQ (param->getCurrentValue(), 0.75f);
    EXPECT_FLOAT_EQ (param->getCurrentNormalisedValue(), 0.75f);

    param->parameterChangeGestureBegin();
    param->parameterChangeGestureEnd();
    EXPECT_EQ (recorder.gestures, 2);
}

TEST_F (DepthParameter, DiscreteRangesSnapToTheirStates)
{
    // Steps of 1 from 0 to 4 make five states; 2.4 goes down to 2 and 2.6 up to 3.
    te::AutomatableParameter steps ({ "mode", "Mode", { 0.0f, 4.0f, 1.0f }, 0.0f, nullptr, plugin, &tempo });
    EXPECT_TRUE (steps.isDiscrete());
    EXPECT_EQ (steps.getNumberOfStates(), 5);
    EXPECT_EQ (steps.snapToState (2.4f), 2.0f);
    steps.setParameter (2.6f, juce::dontSendNotification);
    EXPECT_EQ (steps.getCurrentValue(), 3.0f);
    EXPECT_FALSE (param->isDiscrete());
}

TEST_F (DepthParameter, AnAttachedValueFollowsUndo)
{
    // Writes go through `undo`, which makes a set of the attached parameter undoable. While the
    // node has no such property the cached value reads 0.5.
    juce::CachedValue<float> stored (plugin, "depth", &undo, 0.5f);
    param->attachToCurrentValue (stored);

    // A transaction of its own, so one undo() takes back this set and nothing before it.
    undo.beginNewTransaction();
    param->setParameter (0.25f, juce::sendNotification);
    EXPECT_EQ ((float) plugin["depth"], 0.25f);
    EXPECT_EQ (recorder.changes, std::vector<float> ({ 0.25f }));   // once, not again from the tree

    // This time the change comes from the tree, and the listener has to hear of it too.
    undo.undo();
    EXPECT_EQ (param->getCurrentValue(), 0.5f);
    EXPECT_EQ (recorder.changes.back(), 0.5f);

    undo.redo();
    EXPECT_EQ (param->getCurrentValue(), 0.25f);

    // Once detached, the parameter and the property part ways: 0.9 doesn't reach the node, which
    // keeps 0.25.
    param->detachFromCurrentValue();
    param->setParameter (0.9f, juce::dontSendNotification);
    EXPECT_EQ ((float) plugin["depth"], 0.25f);
}

TEST_F (DepthParameter, AutomationMovesTheCurrentValueOnlyWhileActive)
{
    // The line from 0 to 1 gives 0.5 at half a second; an explicit 0.3 differs from that, so the
    // value tells which source is in charge.
    param->setParameter (0.3f, juce::sendNotification);
    param->getCurve().addPoint (secs (0.0), 0.0f, 0.0f, nullptr);
    param->getCurve().addPoint (secs (1.0), 1.0f, 0.0f, nullptr);
    EXPECT_GT (recorder.curveChanges, 0);
    EXPECT_TRUE (param->hasAutomationSources());

    struct Case { const char* what; bool bypass, reading; float expected; };

    // Run in order on one parameter. Automation is active with the curve not bypassed and reading
    // on; changing either switch brings back the explicit 0.3.
    const Case cases[] = {
        { "active",          false, true,  0.5f },
        { "bypassed",        true,  true,  0.3f },
        { "active again",    false, true,  0.5f },
        { "reading off",     false, false, 0.3f },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        param->getCurve().setBypass (c.bypass);
        switches.setReadingAutomation (c.reading);
        param->updateFromAutomationSources (secs (0.5));
        EXPECT_EQ (param->isAutomationActive(), ! c.bypass && c.reading);
        EXPECT_FLOAT_EQ (param->getCurrentValue(), c.expected);
    }

    // While automation plays, a new explicit value is kept but doesn't sound.
    switches.setReadingAutomation (true);
    // The last case left reading off and the value at 0.3; this update lets the curve take hold
    // again.
    param->updateFromAutomationSources (secs (0.5));
    param->setParameter (0.9f, juce::sendNotification);
    EXPECT_FLOAT_EQ (param->getCurrentValue(), 0.5f);
    EXPECT_FLOAT_EQ (param->getExplicitValue(), 0.9f);

    // Without points the curve drives nothing, so the next update falls back to the 0.9 set
    // meanwhile.
    param->getCurve().clear (nullptr);
    param->updateFromAutomationSources (secs (0.5));
    EXPECT_FLOAT_EQ (param->getCurrentValue(), 0.9f);
}

TEST (AutomatableParameterThrottle, CurrentValueNotificationsWaitOutTheCoalescingPeriod)
{
    // The delay is what remains of 20 ms: 1 ms after the last notification leaves 19, and from 20
    // ms on it is 0, never negative.
    struct Case { int sinceLastMs, delayMs; };
    for (auto c : { Case { 0, 20 }, Case { 1, 19 }, Case { 19, 1 }, Case { 20, 0 }, Case { 21, 0 }, Case { 5000, 0 } })
        EXPECT_EQ (te::AutomatableParameter::currentValueNotificationDelayMs (c.sinceLastMs), c.delayMs) << c.sinceLastMs;
}

TEST_F (DepthParameter, CurrentValueNotificationsAreCoalesced)
{
    // A change every 2 ms for about 120 ms, then quiet. A loaded machine stretches
    // the burst, so the bound follows the time it really took.
    const auto start = juce::Time::getMillisecondCounter();

    for (int i = 1; i <= 60; ++i)
    {
        // dontSendNotification silences parameterChanged(); current-value notifications are
        // expected all the same.
        param->setParameter ((float) i / 100.0f, juce::dontSendNotification);
        pump (2);
    }

    const auto burstMs = juce::Time::getMillisecondCounter() - start;

    // The last value always arrives.
    ASSERT_TRUE (ostrevane::test::pumpUntil ([&] { return ! recorder.currentValues.empty() && std::abs (recorder.currentValues.back() - 0.6f) < 1.0e-6f; }));
    // With a period of 20 ms, a burst of 120 ms allows 120 / 20 + 2 = 8 notifications for 60
    // changes. The extra two leave room at either end of the burst.
    EXPECT_LE (recorder.currentValueTimes.size(), (size_t) (burstMs / te::AutomatableParameter::currentValueCoalesceMs + 2));

    // The times are whole milliseconds of the message clock: one of granularity either side.
    for (size_t i = 1; i < recorder.currentValueTimes.size(); ++i)
        EXPECT_GE (recorder.currentValueTimes[i] - recorder.currentValueTimes[i - 1] + 1, (juce::uint32) te::AutomatableParameter::currentValueCoalesceMs);
}

TEST_F (DepthParameter, AHostedParameterHoldsTheValueAndHearsGestures)
{
    // Keeps begins and ends apart, so two begins can't pass for a complete gesture.
    struct GestureCounter : juce::AudioProcessorParameter::Listener
    {
        int begins = 0, ends = 0;
        void parameterValueChanged (int, float) override {}
        void parameterGestureChanged (int, bool starting) override   { ++(starting ? begins : ends); }
    };

    juce::AudioParameterFloat cutoff ("cutoff", "Cutoff", 0.0f, 1.0f, 0.6f);
    GestureCounter gestures;
    cutoff.addListener (&gestures);

    // The default given here is 0 and the range is empty; the 0.6 read below comes from `cutoff`.
    te::AutomatableParameter hosted ({ "cutoff", "Cutoff", {}, 0.0f, nullptr, plugin, &tempo, nullptr, nullptr, &cutoff });
    EXPECT_EQ (hosted.getHostedParameter(), &cutoff);
    EXPECT_FLOAT_EQ (hosted.getCurrentValue(), 0.6f);

    hosted.parameterChangeGestureBegin();
    hosted.setParameter (0.25f, juce::sendNotification);
    hosted.parameterChangeGestureEnd();
    EXPECT_FLOAT_EQ (cutoff.get(), 0.25f);
    EXPECT_EQ (gestures.begins, 1);
    EXPECT_EQ (gestures.ends, 1);

    // Added only now, so `changes` holds just the value reported from the hosted side and not the
    // earlier 0.25.
    Recorder heard;
    hosted.addListener (&heard);
    hosted.hostedParameterChanged (0.75f);
    EXPECT_FLOAT_EQ (hosted.getCurrentValue(), 0.75f);
    EXPECT_EQ (heard.changes, std::vector<float> ({ 0.75f }));
    // Both listeners are declared after the parameters they listen to and so are destroyed first;
    // they must be taken off before that.
    hosted.removeListener (&heard);
    cutoff.removeListener (&gestures);

    juce::AudioParameterChoice mode ("mode", "Mode", { "a", "b", "c" }, 0);
    te::AutomatableParameter choice ({ "mode", "Mode", {}, 0.0f, nullptr, plugin, &tempo, nullptr, nullptr, &mode });
    EXPECT_TRUE (choice.isDiscrete());
    EXPECT_EQ (choice.getNumberOfStates(), 3);
    // Three choices lie at 0, 0.5 and 1 on the normalised scale, so 0.4 is nearest to 0.5 and 0.8
    // to 1.
    EXPECT_FLOAT_EQ (choice.snapToState (0.4f), 0.5f);
    EXPECT_FLOAT_EQ (choice.snapToState (0.8f), 1.0f);
}
