/*
 * Feeds single MIDI messages to a MidiChannelState and checks the gain, pitch ratio, expression
 * and pedal state it keeps from them. handleController takes the sample rate, from which the
 * length of a gain ramp follows, and a flag that is false for instruments that follow volume but
 * not pitch bend. Its return value tells the caller that notes held by the pedal must now be
 * released.
 */
#include "processors/instruments/MidiChannelState.h"

#include <gtest/gtest.h>

using namespace ostrevane;
using namespace ostrevane::processors;

TEST (MidiChannelState, VolumeAndExpressionSetTheTargetGain)
{
    MidiChannelState s;
    s.handleController (juce::MidiMessage::controllerEvent (1, 7, 64), 48000.0f, true);
    s.handleController (juce::MidiMessage::controllerEvent (1, 11, 127), 48000.0f, true);
    // The gain goes with the square of the volume: (64 / 127) squared is 0.2539525, and full
    // expression multiplies that by 1.
    EXPECT_NEAR (s.targetGain, 0.2539525f, 1.0e-6f);
}

TEST (MidiChannelState, PitchBendSpansTwoSemitones)
{
    struct Row { int value; float ratio; };
    // The ratio is 2 to the power of (value - 8192) / 8192 x 2 / 12. The top value, 16383, falls
    // one step short of two semitones, hence 1.1224462 and not 1.1224620.
    for (auto [value, ratio] : { Row { 0, 0.8908987f }, { 8192, 1.0f }, { 16383, 1.1224462f } })
    {
        MidiChannelState s;
        s.handleController (juce::MidiMessage::pitchWheel (1, value), 48000.0f, true);
        EXPECT_NEAR (s.pitchBendRatio, ratio, 1.0e-6f) << value;
    }

    MidiChannelState exact;
    exact.handleController (juce::MidiMessage::pitchWheel (1, 8192), 48000.0f, true);
    EXPECT_EQ (exact.pitchBendRatio, 1.0f);

    MidiChannelState drums;
    drums.handleController (juce::MidiMessage::pitchWheel (1, 0), 48000.0f, false);
    EXPECT_EQ (drums.pitchBendRatio, 1.0f) << "volume-only instruments ignore pitch bend";
}

TEST (MidiChannelState, ThePedalReleasesOnlyWhenItGoesUp)
{
    struct Row { int from, to; bool release; };
    // 70 still counts as down, so 100 to 70 releases nothing. 10 and 20 both count as up, so there
    // is no pedal to lift.
    for (auto [from, to, release] : { Row { 100, 70, false }, { 100, 10, true }, { 10, 20, false } })
    {
        MidiChannelState s;
        s.handleController (juce::MidiMessage::controllerEvent (1, 64, from), 48000.0f, true);
        EXPECT_EQ (s.handleController (juce::MidiMessage::controllerEvent (1, 64, to), 48000.0f, true), release) << from << "->" << to;
    }
}

TEST (MidiChannelState, GainRampsWhileSoundingAndJumpsWhileSilent)
{
    MidiChannelState s;
    s.outputSilent = false;
    s.handleController (juce::MidiMessage::controllerEvent (1, 7, 0), 48000.0f, true);
    // A ramp lasts 10 ms, which is 480 samples at 48000 Hz.
    EXPECT_EQ (s.gainRampRemaining, 480);

    int samples = 0;
    // The bound of 1000 ends the loop even if the gain never reaches zero.
    while (s.currentGain > 0.0f && samples < 1000)
    {
        s.applyGain (1.0f);
        ++samples;
    }
    EXPECT_EQ (samples, 480);

    MidiChannelState silent;
    silent.handleController (juce::MidiMessage::controllerEvent (10, 7, 0), 48000.0f, true);
    EXPECT_EQ (silent.currentGain, 0.0f) << "channel 10 acts as channel 1; silent output jumps";

    // A rate of 0 gives no ramp length, so the gain jumps even though the output is sounding.
    MidiChannelState noRate;
    noRate.outputSilent = false;
    noRate.handleController (juce::MidiMessage::controllerEvent (1, 11, 0), 0.0f, true);
    EXPECT_EQ (noRate.currentGain, 0.0f);
}

TEST (MidiChannelState, ResetAllControllersKeepsVolume)
{
    for (bool fullSet : { true, false })
    {
        MidiChannelState s;
        s.handleController (juce::MidiMessage::controllerEvent (1, 7, 50), 48000.0f, fullSet);
        s.handleController (juce::MidiMessage::controllerEvent (1, 11, 20), 48000.0f, fullSet);
        s.handleController (juce::MidiMessage::controllerEvent (1, 64, 127), 48000.0f, fullSet);
        EXPECT_EQ (s.handleController (juce::MidiMessage::controllerEvent (1, 121, 0), 48000.0f, fullSet), fullSet);
        EXPECT_EQ (s.expression, 127);
        EXPECT_EQ (s.channelVolume, 50);
        EXPECT_FALSE (s.handleController (juce::MidiMessage::controllerEvent (1, 121, 0), 48000.0f, fullSet)) << "pedal now up";
    }
}
