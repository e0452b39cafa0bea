/*
 * Checks the automatable parameters of each listed processor, position by position, against
 * literal tables. Each array of rows is paired with a processor type name in a Table, and the
 * parameterised test runs once per Table: it creates the processor, compares the parameter count,
 * then walks the rows by index. Position is part of the check, so adding, removing or moving a row
 * changes what every later row is compared with. A processor is covered only if it has an entry in
 * the tables array, so new rows need an entry there too.
 */
#include "ProcessorFixture.h"

#include "processors/OstrevanePlugin.h"

#include <string>
#include <vector>

using namespace ostrevane;
using namespace ostrevane::processors;
using ostrevane::test::ProcessorFixture;

// Every built-in processor's parameters as its documentation lists them, in listing
// order: id, display name, range, default and step. Defaults are what a fresh insert
// plays and what a saved session without the value restores, so they are checked as
// data, all of them, not a sample. Every range is linear.

namespace
{
    // A plain aggregate, so each row is a brace list in field order. Four floats stand side by
    // side, and swapping two of them still compiles; only the test run would show it. Copying a
    // row copies its pointers, which is fine because they point at string literals that live as
    // long as the program.
    struct Declared
    {
        // Used twice by the test: as the expected paramID at this position and as the key for
        // reading the current value.
        const char* id;
        const char* name;
        // The default comes before the step: { 20, 20000, 80, 1 } means 20 to 20000, starting at
        // 80, in steps of 1. A step of 0 means a continuous range with no snapping.
        float minimum, maximum, defaultValue, step;
    };

    // The slope, type and notch Q rows of bands 0 and 6 come after all the other rows, not beside
    // their bands; grouping them would shift the indices and fail the test. Bands 0 and 6 have no
    // gain row, have a Q that stops at 2 and start disabled, while bands 1 to 5 have a gain, a Q
    // up to 18 and start enabled. Only bands 1 and 5 among those five have a type row.
    const Declared eq[] = {
        { "phaseInvert", "Phase Invert", 0.0f, 1.0f, 0.0f, 1.0f },
        { "band0Enabled", "band0 Enabled", 0.0f, 1.0f, 0.0f, 1.0f },
        { "band0Freq", "band0 Frequency", 20.0f, 20000.0f, 80.0f, 1.0f },
        { "band0Q", "band0 Q", 0.1f, 2.0f, 0.707f, 0.01f },
        { "band1Enabled", "band1 Enabled", 0.0f, 1.0f, 1.0f, 1.0f },
        { "band1Freq", "band1 Frequency", 20.0f, 20000.0f, 200.0f, 1.0f },
        { "band1Gain", "band1 Gain", -24.0f, 24.0f, 0.0f, 0.1f },
        { "band1Q", "band1 Q", 0.1f, 18.0f, 1.0f, 0.01f },
        { "band1Type", "band1 Type", 0.0f, 1.0f, 0.0f, 1.0f },
        { "band2Enabled", "band2 Enabled", 0.0f, 1.0f, 1.0f, 1.0f },
        { "band2Freq", "band2 Frequency", 20.0f, 20000.0f, 500.0f, 1.0f },
        { "band2Gain", "band2 Gain", -24.0f, 24.0f, 0.0f, 0.1f },
        { "band2Q", "band2 Q", 0.1f, 18.0f, 1.0f, 0.01f },
        { "band3Enabled", "band3 Enabled", 0.0f, 1.0f, 1.0f, 1.0f },
        { "band3Freq", "band3 Frequency", 20.0f, 20000.0f, 1000.0f, 1.0f },
        { "band3Gain", "band3 Gain", -24.0f, 24.0f, 0.0f, 0.1f },
        { "band3Q", "band3 Q", 0.1f, 18.0f, 1.0f, 0.01f },
        { "band4Enabled", "band4 Enabled", 0.0f, 1.0f, 1.0f, 1.0f },
        { "band4Freq", "band4 Frequency", 20.0f, 20000.0f, 3000.0f, 1.0f },
        { "band4Gain", "band4 Gain", -24.0f, 24.0f, 0.0f, 0.1f },
        { "band4Q", "band4 Q", 0.1f, 18.0f, 1.0f, 0.01f },
        { "band5Enabled", "band5 Enabled", 0.0f, 1.0f, 1.0f, 1.0f },
        { "band5Freq", "band5 Frequency", 20.0f, 20000.0f, 8000.0f, 1.0f },
        { "band5Gain", "band5 Gain", -24.0f, 24.0f, 0.0f, 0.1f },
        { "band5Q", "band5 Q", 0.1f, 18.0f, 1.0f, 0.01f },
        { "band5Type", "band5 Type", 0.0f, 1.0f, 0.0f, 1.0f },
        { "band6Enabled", "band6 Enabled", 0.0f, 1.0f, 0.0f, 1.0f },
        { "band6Freq", "band6 Frequency", 20.0f, 20000.0f, 16000.0f, 1.0f },
        { "band6Q", "band6 Q", 0.1f, 2.0f, 0.707f, 0.01f },
        { "band0Slope", "band0 Slope", 0.0f, 3.0f, 1.0f, 1.0f },
        { "band6Slope", "band6 Slope", 0.0f, 3.0f, 1.0f, 1.0f },
        { "band0Type", "band0 Type", 0.0f, 1.0f, 0.0f, 1.0f },
        { "band6Type", "band6 Type", 0.0f, 1.0f, 0.0f, 1.0f },
        { "band0NotchQ", "band0 Notch Q", 0.1f, 10.0f, 1.0f, 0.01f },
        { "band6NotchQ", "band6 Notch Q", 0.1f, 10.0f, 1.0f, 0.01f },
    };

    // Mix starts at 100 here but at 30 in the reverb and delay tables, so a mix row can't be
    // copied between tables without checking its default. The external key is a switch: 0 to 1 in
    // steps of 1, starting off.
    const Declared compressor[] = {
        { "threshold", "Threshold", -60.0f, 0.0f, -24.0f, 0.5f },
        { "ratio", "Ratio", 1.0f, 20.0f, 4.0f, 0.1f },
        { "knee", "Knee", 0.0f, 40.0f, 6.0f, 0.5f },
        { "attack", "Attack", 0.0f, 1000.0f, 10.0f, 1.0f },
        { "release", "Release", 10.0f, 3000.0f, 100.0f, 1.0f },
        { "makeupGain", "Makeup Gain", -12.0f, 24.0f, 0.0f, 0.5f },
        { "mix", "Mix", 0.0f, 100.0f, 100.0f, 1.0f },
        { "externalKey", "External Key", 0.0f, 1.0f, 0.0f, 1.0f },
    };

    // The ceiling default of -0.3 lies 117 steps of 0.1 above -12. The test snaps the expected
    // value with the same range, so any float rounding from those steps is part of the comparison.
    const Declared limiter[] = {
        { "inputGain", "Input Gain", -12.0f, 24.0f, 0.0f, 0.5f },
        { "ceiling", "Ceiling", -12.0f, 0.0f, -0.3f, 0.1f },
        { "release", "Release", 1.0f, 500.0f, 50.0f, 1.0f },
    };

    // Several ids differ from the displayed names, such as "size" for "Room Size" and "tailLowCut"
    // for "Low Cut". The two cut ranges meet at 1000 without overlapping, and each default sits at
    // the outer end of its range, 20 and 20000.
    const Declared reverb[] = {
        { "size", "Room Size", 0.0f, 100.0f, 50.0f, 1.0f },
        { "decay", "Decay", 0.1f, 10.0f, 2.0f, 0.1f },
        { "damping", "Damping", 0.0f, 100.0f, 50.0f, 1.0f },
        { "predelay", "Pre-Delay", 0.0f, 200.0f, 20.0f, 1.0f },
        { "mix", "Mix", 0.0f, 100.0f, 30.0f, 1.0f },
        { "tailLowCut", "Low Cut", 20.0f, 1000.0f, 20.0f, 1.0f },
        { "tailHighCut", "High Cut", 1000.0f, 20000.0f, 20000.0f, 10.0f },
    };

    // Two similar ids need care: "tempoSync" is the tempo switch, while "sync" is displayed as
    // "Link L/R". The left and right times share a range but start apart, at 250 and 375. The note
    // rows take whole steps from 0 to 15, so there are 16 positions, starting at 2.
    const Declared delay[] = {
        { "tempoSync", "Tempo Sync", 0.0f, 1.0f, 0.0f, 1.0f },
        { "delayTimeLeft", "Delay L", 1.0f, 2000.0f, 250.0f, 1.0f },
        { "delayTimeRight", "Delay R", 1.0f, 2000.0f, 375.0f, 1.0f },
        { "noteValueLeft", "Note L", 0.0f, 15.0f, 2.0f, 1.0f },
        { "noteValueRight", "Note R", 0.0f, 15.0f, 2.0f, 1.0f },
        { "sync", "Link L/R", 0.0f, 1.0f, 0.0f, 1.0f },
        { "feedback", "Feedback", 0.0f, 95.0f, 30.0f, 1.0f },
        { "filterFreq", "Filter", 200.0f, 20000.0f, 8000.0f, 1.0f },
        { "mix", "Mix", 0.0f, 100.0f, 30.0f, 1.0f },
        { "channelMode", "Channel Mode", 0.0f, 1.0f, 0.0f, 1.0f },
    };

    // Threshold and range have identical bounds and steps but different defaults: the threshold
    // starts in the middle at -40 and the range at its lower end, -80. The attack needs the fine
    // 0.01 step because its minimum is itself 0.01.
    const Declared gate[] = {
        { "threshold", "Threshold", -80.0f, 0.0f, -40.0f, 0.5f },
        { "range", "Range", -80.0f, 0.0f, -80.0f, 0.5f },
        { "attack", "Attack", 0.01f, 50.0f, 0.5f, 0.01f },
        { "hold", "Hold", 0.0f, 500.0f, 50.0f, 1.0f },
        { "release", "Release", 5.0f, 2000.0f, 100.0f, 1.0f },
        { "externalKey", "External Key", 0.0f, 1.0f, 0.0f, 1.0f },
    };

    // Voices runs from 0 to 3 in whole steps, which makes four positions with the second as
    // default. The table fixes the numbers only, not what each position selects.
    const Declared chorus[] = {
        { "rate", "Rate", 0.1f, 5.0f, 1.0f, 0.1f },
        { "depth", "Depth", 0.0f, 100.0f, 40.0f, 1.0f },
        { "delay", "Delay", 5.0f, 50.0f, 20.0f, 0.1f },
        { "voices", "Voices", 0.0f, 3.0f, 1.0f, 1.0f },
        { "spread", "Spread", 0.0f, 100.0f, 100.0f, 1.0f },
        { "mix", "Mix", 0.0f, 100.0f, 50.0f, 1.0f },
    };

    // Mode has three positions and stages has five, with the middle one, 2, as default. Depth and
    // sensitivity share every number, so only the id and name checks can tell those two rows apart
    // if they are swapped.
    const Declared phaser[] = {
        { "mode", "Mode", 0.0f, 2.0f, 0.0f, 1.0f },
        { "rate", "Rate", 0.01f, 10.0f, 0.5f, 0.01f },
        { "depth", "Depth", 0.0f, 100.0f, 50.0f, 1.0f },
        { "sensitivity", "Sensitivity", 0.0f, 100.0f, 50.0f, 1.0f },
        { "centerFreq", "Center Freq", 100.0f, 4000.0f, 1000.0f, 1.0f },
        { "stages", "Stages", 0.0f, 4.0f, 2.0f, 1.0f },
        { "feedback", "Feedback", 0.0f, 95.0f, 30.0f, 1.0f },
        { "mix", "Mix", 0.0f, 100.0f, 50.0f, 1.0f },
    };

    // The id "delay" is displayed as "Manual", so code that looks the parameter up must use the
    // id. Feedback has the phaser's range of 0 to 95 but starts at 50, not 30.
    const Declared flanger[] = {
        { "rate", "Rate", 0.01f, 10.0f, 0.5f, 0.01f },
        { "depth", "Depth", 0.0f, 100.0f, 50.0f, 1.0f },
        { "delay", "Manual", 0.5f, 20.0f, 5.0f, 0.1f },
        { "feedback", "Feedback", 0.0f, 95.0f, 50.0f, 1.0f },
        { "mix", "Mix", 0.0f, 100.0f, 50.0f, 1.0f },
    };

    // Character has four positions and starts at 1, not at its first position. Output is centred
    // on 0 and moves in half steps, so there are 24 steps on either side.
    const Declared overdrive[] = {
        { "drive", "Drive", 0.0f, 100.0f, 50.0f, 1.0f },
        { "tone", "Tone", 500.0f, 12000.0f, 5000.0f, 1.0f },
        { "character", "Character", 0.0f, 3.0f, 1.0f, 1.0f },
        { "output", "Output", -12.0f, 12.0f, 0.0f, 0.5f },
        { "mix", "Mix", 0.0f, 100.0f, 100.0f, 1.0f },
    };

    // The id "tempoSync" is displayed as "Sync" here and as "Tempo Sync" on the delay; names are
    // checked per processor, not per id. The note row has the same 16 positions and default as the
    // delay's two note rows.
    const Declared tremolo[] = {
        { "rate", "Rate", 0.1f, 20.0f, 4.0f, 0.1f },
        { "depth", "Depth", 0.0f, 100.0f, 50.0f, 1.0f },
        { "waveform", "Waveform", 0.0f, 3.0f, 0.0f, 1.0f },
        { "stereoPhase", "Stereo Phase", 0.0f, 180.0f, 0.0f, 1.0f },
        { "tempoSync", "Sync", 0.0f, 1.0f, 0.0f, 1.0f },
        { "noteValue", "Note", 0.0f, 15.0f, 2.0f, 1.0f },
    };

    // Waveform has only two positions here, against four in the tremolo and auto-pan tables. A
    // shared id does not imply a shared range, so each table states its own.
    const Declared vibrato[] = {
        { "rate", "Rate", 0.1f, 15.0f, 5.0f, 0.1f },
        { "depth", "Depth", 0.0f, 100.0f, 30.0f, 1.0f },
        { "waveform", "Waveform", 0.0f, 1.0f, 0.0f, 1.0f },
        { "mix", "Mix", 0.0f, 100.0f, 100.0f, 1.0f },
    };

    // Close to the tremolo table but not interchangeable with it: the rate stops at 10 instead of
    // 20, and "phase" covers 0 to 360 from a default of 180, where the tremolo's "stereoPhase"
    // covers 0 to 180 from 0.
    const Declared autoPan[] = {
        { "rate", "Rate", 0.1f, 10.0f, 2.0f, 0.1f },
        { "depth", "Depth", 0.0f, 100.0f, 50.0f, 1.0f },
        { "waveform", "Waveform", 0.0f, 3.0f, 0.0f, 1.0f },
        { "phase", "Phase", 0.0f, 360.0f, 180.0f, 1.0f },
        { "tempoSync", "Sync", 0.0f, 1.0f, 0.0f, 1.0f },
        { "noteValue", "Note", 0.0f, 15.0f, 2.0f, 1.0f },
    };

    // The rate reduction starts at its minimum of 1, while the bit depth starts at 8, inside its
    // range of 1 to 16. Both move in whole steps.
    const Declared bitcrusher[] = {
        { "bitDepth", "Bit Depth", 1.0f, 16.0f, 8.0f, 1.0f },
        { "sampleRateReduction", "Rate Reduction", 1.0f, 50.0f, 1.0f, 1.0f },
        { "mix", "Mix", 0.0f, 100.0f, 100.0f, 1.0f },
    };

    // Pan runs from -100 to 100 here, whereas the channel pan below uses -1 to 1, so values can't
    // be carried from one to the other unscaled. Width starts at 100, the middle of its 0 to 200
    // range.
    const Declared utility[] = {
        { "gain", "Gain", -24.0f, 24.0f, 0.0f, 0.5f },
        { "pan", "Pan", -100.0f, 100.0f, 0.0f, 1.0f },
        { "phaseInvertL", "Phase Invert L", 0.0f, 1.0f, 0.0f, 1.0f },
        { "phaseInvertR", "Phase Invert R", 0.0f, 1.0f, 0.0f, 1.0f },
        { "width", "Width", 0.0f, 200.0f, 100.0f, 1.0f },
        { "mono", "Mono", 0.0f, 1.0f, 0.0f, 1.0f },
    };

    // The first three rows have a step of 0, so snapping leaves their in-range defaults unchanged
    // and automation can take any value between the ends. The defaults put the left channel at -1
    // and the right at 1. The pan automation test depends on the ids "panL" and "panR" and on the
    // depth default of -3, so a change to those affects it too.
    const Declared channelpan[] = {
        { "panL", "Left Pan", -1.0f, 1.0f, -1.0f, 0.0f },
        { "panR", "Right Pan", -1.0f, 1.0f, 1.0f, 0.0f },
        { "depth", "Pan Depth", -6.0f, -2.5f, -3.0f, 0.0f },
        { "trackMute", "Mute", 0.0f, 1.0f, 0.0f, 1.0f },
    };

    // Drive, character, output and mix have the overdrive's ids and ranges, but drive starts at 30
    // instead of 50. Warmth is the row the overdrive lacks, and it sits between character and
    // output.
    const Declared tapeSaturation[] = {
        { "drive", "Drive", 0.0f, 100.0f, 30.0f, 1.0f },
        { "character", "Character", 0.0f, 3.0f, 1.0f, 1.0f },
        { "warmth", "Warmth", 0.0f, 100.0f, 50.0f, 1.0f },
        { "output", "Output", -12.0f, 12.0f, 0.0f, 0.5f },
        { "mix", "Mix", 0.0f, 100.0f, 100.0f, 1.0f },
    };

    // The tempo switch and note row come last, after mix, and have to stay there to keep the
    // earlier indices. The resonance default of 5 is 49 steps of 0.1 above its minimum of 0.1.
    const Declared autoFilter[] = {
        { "frequency", "Frequency", 20.0f, 20000.0f, 1000.0f, 1.0f },
        { "resonance", "Resonance", 0.1f, 20.0f, 5.0f, 0.1f },
        { "filterType", "Type", 0.0f, 2.0f, 0.0f, 1.0f },
        { "lfoRate", "LFO Rate", 0.01f, 20.0f, 1.0f, 0.01f },
        { "lfoDepth", "LFO Depth", 0.0f, 100.0f, 50.0f, 1.0f },
        { "lfoWaveform", "LFO Wave", 0.0f, 3.0f, 0.0f, 1.0f },
        { "mix", "Mix", 0.0f, 100.0f, 100.0f, 1.0f },
        { "tempoSync", "Sync", 0.0f, 1.0f, 0.0f, 1.0f },
        { "noteValue", "Note", 0.0f, 15.0f, 2.0f, 1.0f },
    };

    // Ids and names cross over: the id "range" is displayed as "Width", while "Range" on screen
    // belongs to the id "reduction". Looking up "range" therefore reaches the 500 to 6000
    // parameter, not the 0 to 24 one. Frequency moves in steps of 100, so 6000 is 40 steps above
    // 2000.
    const Declared deEsser[] = {
        { "frequency", "Frequency", 2000.0f, 12000.0f, 6000.0f, 100.0f },
        { "range", "Width", 500.0f, 6000.0f, 2000.0f, 100.0f },
        { "threshold", "Threshold", -40.0f, 0.0f, -20.0f, 0.5f },
        { "reduction", "Range", 0.0f, 24.0f, 6.0f, 0.5f },
        { "mode", "Mode", 0.0f, 1.0f, 0.0f, 1.0f },
        { "listen", "Listen", 0.0f, 1.0f, 0.0f, 1.0f },
        { "externalKey", "External Key", 0.0f, 1.0f, 0.0f, 1.0f },
    };

    // Width has the same numbers as the utility's width. The two gains and the balance are centred
    // on 0, and all four defaults are the midpoints of their ranges.
    const Declared stereoImager[] = {
        { "width", "Width", 0.0f, 200.0f, 100.0f, 1.0f },
        { "midGain", "Mid Gain", -12.0f, 12.0f, 0.0f, 0.5f },
        { "sideGain", "Side Gain", -12.0f, 12.0f, 0.0f, 0.5f },
        { "balance", "Balance", -100.0f, 100.0f, 0.0f, 1.0f },
    };

    // Spread starts at 50 but the frequency spread starts at 0, although both run from 0 to 100.
    // The delay default of 15 is 140 steps of 0.1 above the minimum of 1.
    const Declared stereoSpreader[] = {
        { "spread", "Spread", 0.0f, 100.0f, 50.0f, 1.0f },
        { "delay", "Delay", 1.0f, 100.0f, 15.0f, 0.1f },
        { "freqSpread", "Freq Spread", 0.0f, 100.0f, 0.0f, 1.0f },
        { "mix", "Mix", 0.0f, 100.0f, 100.0f, 1.0f },
    };

    // Shares most ids with the gate but few of its numbers: the threshold stops at -60 rather than
    // -80, and the range starts at -40 rather than -80. The ratio tops out at 10, half the
    // compressor's limit. Mix comes before the external key, as in the compressor.
    const Declared expander[] = {
        { "threshold", "Threshold", -60.0f, 0.0f, -40.0f, 0.5f },
        { "ratio", "Ratio", 1.0f, 10.0f, 2.0f, 0.1f },
        { "attack", "Attack", 0.1f, 100.0f, 5.0f, 0.1f },
        { "release", "Release", 10.0f, 1000.0f, 100.0f, 1.0f },
        { "range", "Range", -80.0f, 0.0f, -40.0f, 0.5f },
        { "mix", "Mix", 0.0f, 100.0f, 100.0f, 1.0f },
        { "externalKey", "External Key", 0.0f, 1.0f, 0.0f, 1.0f },
    };

    // The longest table, with 52 rows. Ids number the envelopes while the names give their role:
    // "env1" is displayed as "Filter" and "env2" as "Amp". The two filter slopes run from 0 to 24
    // in whole steps with a default of 12, and the cutoffs start at opposite ends, 20 for the
    // high-pass and 20000 for the low-pass. Oscillator 2 starts at level 0 against 80 for
    // oscillator 1. Modulation has one source, one depth and seven separate destination switches,
    // all starting at 0.
    const Declared synth[] = {
        { "osc1Range", "Osc 1 Range", -2.0f, 2.0f, 0.0f, 1.0f },
        { "osc1Shape", "Osc 1 Shape", 0.0f, 3.0f, 0.0f, 1.0f },
        { "osc1PulseWidth", "Osc 1 PW", 5.0f, 95.0f, 50.0f, 1.0f },
        { "osc1Fine", "Osc 1 Fine", -100.0f, 100.0f, 0.0f, 1.0f },
        { "osc1EnvToShape", "Osc 1 Env->Shape", 0.0f, 100.0f, 0.0f, 1.0f },
        { "osc2Range", "Osc 2 Range", -2.0f, 2.0f, 0.0f, 1.0f },
        { "osc2Shape", "Osc 2 Shape", 0.0f, 3.0f, 0.0f, 1.0f },
        { "osc2PulseWidth", "Osc 2 PW", 5.0f, 95.0f, 50.0f, 1.0f },
        { "osc2Fine", "Osc 2 Fine", -100.0f, 100.0f, 0.0f, 1.0f },
        { "osc2EnvToShape", "Osc 2 Env->Shape", 0.0f, 100.0f, 0.0f, 1.0f },
        { "osc1Level", "Osc 1 Level", 0.0f, 100.0f, 80.0f, 1.0f },
        { "osc2Level", "Osc 2 Level", 0.0f, 100.0f, 0.0f, 1.0f },
        { "drive", "Drive", 0.0f, 100.0f, 0.0f, 1.0f },
        { "ringMod", "Ring Mod", 0.0f, 100.0f, 0.0f, 1.0f },
        { "hpfSlope", "HPF Slope", 0.0f, 24.0f, 12.0f, 1.0f },
        { "hpfCutoff", "HPF Cutoff", 20.0f, 20000.0f, 20.0f, 1.0f },
        { "hpfResonance", "HPF Resonance", 0.0f, 100.0f, 0.0f, 1.0f },
        { "hpfEnvAmount", "HPF Env Amount", -100.0f, 100.0f, 0.0f, 1.0f },
        { "hpfKeyTracking", "HPF Key Tracking", 0.0f, 100.0f, 0.0f, 1.0f },
        { "lpfSlope", "LPF Slope", 0.0f, 24.0f, 12.0f, 1.0f },
        { "lpfCutoff", "LPF Cutoff", 20.0f, 20000.0f, 20000.0f, 1.0f },
        { "lpfResonance", "LPF Resonance", 0.0f, 100.0f, 0.0f, 1.0f },
        { "lpfEnvAmount", "LPF Env Amount", -100.0f, 100.0f, 0.0f, 1.0f },
        { "lpfKeyTracking", "LPF Key Tracking", 0.0f, 100.0f, 0.0f, 1.0f },
        { "drift", "Drift", 0.0f, 100.0f, 0.0f, 1.0f },
        { "dust", "Dust", 0.0f, 100.0f, 0.0f, 1.0f },
        { "volume", "Volume", 0.0f, 100.0f, 80.0f, 1.0f },
        { "vcaShape", "VCA Shape", 0.0f, 100.0f, 50.0f, 1.0f },
        { "env1Attack", "Filter Attack", 1.0f, 100000.0f, 10.0f, 1.0f },
        { "env1Decay", "Filter Decay", 1.0f, 100000.0f, 200.0f, 1.0f },
        { "env1Sustain", "Filter Sustain", 0.0f, 100.0f, 50.0f, 1.0f },
        { "env1Release", "Filter Release", 1.0f, 100000.0f, 300.0f, 1.0f },
        { "env1Velocity", "Filter Velocity", 0.0f, 100.0f, 0.0f, 1.0f },
        { "env2Attack", "Amp Attack", 1.0f, 100000.0f, 5.0f, 1.0f },
        { "env2Decay", "Amp Decay", 1.0f, 100000.0f, 100.0f, 1.0f },
        { "env2Sustain", "Amp Sustain", 0.0f, 100.0f, 70.0f, 1.0f },
        { "env2Release", "Amp Release", 1.0f, 100000.0f, 200.0f, 1.0f },
        { "env2Velocity", "Amp Velocity", 0.0f, 100.0f, 50.0f, 1.0f },
        { "lfoRate", "LFO Rate", 0.1f, 20.0f, 5.0f, 0.1f },
        { "lfoShape", "LFO Shape", 0.0f, 3.0f, 0.0f, 1.0f },
        { "modSource", "Mod Source", 0.0f, 3.0f, 0.0f, 1.0f },
        { "modDepth", "Mod Depth", 0.0f, 100.0f, 0.0f, 1.0f },
        { "modDestOsc1Pitch", "Mod Osc1 Pitch", 0.0f, 1.0f, 0.0f, 1.0f },
        { "modDestOsc2Pitch", "Mod Osc2 Pitch", 0.0f, 1.0f, 0.0f, 1.0f },
        { "modDestOsc1Shape", "Mod Osc1 Shape", 0.0f, 1.0f, 0.0f, 1.0f },
        { "modDestOsc2Shape", "Mod Osc2 Shape", 0.0f, 1.0f, 0.0f, 1.0f },
        { "modDestHpfCutoff", "Mod HPF", 0.0f, 1.0f, 0.0f, 1.0f },
        { "modDestLpfCutoff", "Mod LPF", 0.0f, 1.0f, 0.0f, 1.0f },
        { "modDestVca", "Mod VCA", 0.0f, 1.0f, 0.0f, 1.0f },
        { "arpEnabled", "Arp Enabled", 0.0f, 1.0f, 0.0f, 1.0f },
        { "arpRate", "Arp Rate", 0.0f, 4.0f, 2.0f, 1.0f },
        { "arpMode", "Arp Mode", 0.0f, 3.0f, 0.0f, 1.0f },
    };

    // Each drum's volume and pan close its own group, and the overall level comes last under the
    // plain id "volume", displayed as "Master Volume". Tom pitch is centred on 0 from -24 to 24,
    // unlike the positive kick and snare pitch ranges. Some long ranges use coarser steps: the
    // cymbal decay default of 1800 is 150 steps of 10 above 300.
    const Declared drumMachine[] = {
        { "kickPitch", "Kick Pitch", 30.0f, 100.0f, 55.0f, 1.0f },
        { "kickPitchDecay", "Kick Pitch Decay", 5.0f, 200.0f, 50.0f, 1.0f },
        { "kickDecay", "Kick Decay", 20.0f, 800.0f, 200.0f, 1.0f },
        { "kickClick", "Kick Click", 0.0f, 100.0f, 30.0f, 1.0f },
        { "kickDrive", "Kick Drive", 0.0f, 100.0f, 0.0f, 1.0f },
        { "kickVolume", "Kick Vol", 0.0f, 100.0f, 100.0f, 1.0f },
        { "kickPan", "Kick Pan", -100.0f, 100.0f, 0.0f, 1.0f },
        { "snarePitch", "Snare Pitch", 100.0f, 300.0f, 180.0f, 1.0f },
        { "snarePitchDecay", "Snare Pitch Decay", 5.0f, 100.0f, 30.0f, 1.0f },
        { "snareDecay", "Snare Decay", 30.0f, 500.0f, 150.0f, 1.0f },
        { "snareNoise", "Snare Noise", 0.0f, 100.0f, 60.0f, 1.0f },
        { "snareTone", "Snare Tone", 0.0f, 100.0f, 50.0f, 1.0f },
        { "snareVolume", "Snare Vol", 0.0f, 100.0f, 100.0f, 1.0f },
        { "snarePan", "Snare Pan", -100.0f, 100.0f, 0.0f, 1.0f },
        { "hihatCutoff", "HH Cutoff", 4000.0f, 16000.0f, 8000.0f, 100.0f },
        { "hihatDecayClosed", "HH Closed", 10.0f, 600.0f, 150.0f, 1.0f },
        { "hihatDecayOpen", "HH Open", 100.0f, 3000.0f, 750.0f, 10.0f },
        { "hihatMetallic", "HH Metallic", 0.0f, 100.0f, 30.0f, 1.0f },
        { "hihatVolume", "HH Vol", 0.0f, 100.0f, 100.0f, 1.0f },
        { "hihatPan", "HH Pan", -100.0f, 100.0f, 0.0f, 1.0f },
        { "tomPitch", "Tom Pitch", -24.0f, 24.0f, 0.0f, 1.0f },
        { "tomPitchDecay", "Tom Pitch Decay", 5.0f, 150.0f, 40.0f, 1.0f },
        { "tomDecay", "Tom Decay", 50.0f, 1000.0f, 300.0f, 1.0f },
        { "tomClick", "Tom Click", 0.0f, 100.0f, 20.0f, 1.0f },
        { "tomDrive", "Tom Drive", 0.0f, 100.0f, 0.0f, 1.0f },
        { "tomVolume", "Tom Vol", 0.0f, 100.0f, 100.0f, 1.0f },
        { "tomPan", "Tom Pan", -100.0f, 100.0f, 0.0f, 1.0f },
        { "cymbalCutoff", "Cym Cutoff", 2000.0f, 12000.0f, 5000.0f, 100.0f },
        { "cymbalDecay", "Cym Decay", 300.0f, 6000.0f, 1800.0f, 10.0f },
        { "cymbalMetallic", "Cym Metallic", 0.0f, 100.0f, 40.0f, 1.0f },
        { "cymbalBright", "Cym Bright", 0.0f, 100.0f, 50.0f, 1.0f },
        { "cymbalVolume", "Cym Vol", 0.0f, 100.0f, 100.0f, 1.0f },
        { "cymbalPan", "Cym Pan", -100.0f, 100.0f, 0.0f, 1.0f },
        { "volume", "Master Volume", 0.0f, 100.0f, 80.0f, 1.0f },
    };

    // Volume and pan alternate for slots 1 to 4, then come two shared rows, then the four
    // envelopes slot by slot. The same numbers repeat for every slot, so a changed default has to
    // be edited in four places. The id "filterCutoff" is displayed as "Tone" and starts at the top
    // of its range.
    const Declared instrumentSampler[] = {
        { "volume1", "Volume 1", 0.0f, 100.0f, 80.0f, 1.0f },
        { "pan1", "Pan 1", -100.0f, 100.0f, 0.0f, 1.0f },
        { "volume2", "Volume 2", 0.0f, 100.0f, 80.0f, 1.0f },
        { "pan2", "Pan 2", -100.0f, 100.0f, 0.0f, 1.0f },
        { "volume3", "Volume 3", 0.0f, 100.0f, 80.0f, 1.0f },
        { "pan3", "Pan 3", -100.0f, 100.0f, 0.0f, 1.0f },
        { "volume4", "Volume 4", 0.0f, 100.0f, 80.0f, 1.0f },
        { "pan4", "Pan 4", -100.0f, 100.0f, 0.0f, 1.0f },
        { "velocitySensitivity", "Velocity", 0.0f, 100.0f, 75.0f, 1.0f },
        { "filterCutoff", "Tone", 200.0f, 20000.0f, 20000.0f, 1.0f },
        { "attack1", "Attack 1", 1.0f, 2000.0f, 5.0f, 1.0f },
        { "decay1", "Decay 1", 1.0f, 5000.0f, 100.0f, 1.0f },
        { "sustain1", "Sustain 1", 0.0f, 100.0f, 80.0f, 1.0f },
        { "release1", "Release 1", 1.0f, 5000.0f, 200.0f, 1.0f },
        { "attack2", "Attack 2", 1.0f, 2000.0f, 5.0f, 1.0f },
        { "decay2", "Decay 2", 1.0f, 5000.0f, 100.0f, 1.0f },
        { "sustain2", "Sustain 2", 0.0f, 100.0f, 80.0f, 1.0f },
        { "release2", "Release 2", 1.0f, 5000.0f, 200.0f, 1.0f },
        { "attack3", "Attack 3", 1.0f, 2000.0f, 5.0f, 1.0f },
        { "decay3", "Decay 3", 1.0f, 5000.0f, 100.0f, 1.0f },
        { "sustain3", "Sustain 3", 0.0f, 100.0f, 80.0f, 1.0f },
        { "release3", "Release 3", 1.0f, 5000.0f, 200.0f, 1.0f },
        { "attack4", "Attack 4", 1.0f, 2000.0f, 5.0f, 1.0f },
        { "decay4", "Decay 4", 1.0f, 5000.0f, 100.0f, 1.0f },
        { "sustain4", "Sustain 4", 0.0f, 100.0f, 80.0f, 1.0f },
        { "release4", "Release 4", 1.0f, 5000.0f, 200.0f, 1.0f },
    };

    // All the volumes come first and then all the pans, unlike the drum machine, which keeps each
    // drum's pair together. Volumes start at 80 instead of 100, and the overall level has the id
    // "masterVolume" instead of "volume". Two pans start off centre: the hi-hat at 20 and the
    // cymbal at -10.
    const Declared drumSampler[] = {
        { "kickVolume", "Kick Vol", 0.0f, 100.0f, 80.0f, 1.0f },
        { "snareVolume", "Snare Vol", 0.0f, 100.0f, 80.0f, 1.0f },
        { "hihatVolume", "HH Vol", 0.0f, 100.0f, 80.0f, 1.0f },
        { "tomVolume", "Tom Vol", 0.0f, 100.0f, 80.0f, 1.0f },
        { "cymbalVolume", "Cym Vol", 0.0f, 100.0f, 80.0f, 1.0f },
        { "kickPan", "Kick Pan", -100.0f, 100.0f, 0.0f, 1.0f },
        { "snarePan", "Snare Pan", -100.0f, 100.0f, 0.0f, 1.0f },
        { "hihatPan", "HH Pan", -100.0f, 100.0f, 20.0f, 1.0f },
        { "tomPan", "Tom Pan", -100.0f, 100.0f, 0.0f, 1.0f },
        { "cymbalPan", "Cym Pan", -100.0f, 100.0f, -10.0f, 1.0f },
        { "masterVolume", "Master Volume", 0.0f, 100.0f, 80.0f, 1.0f },
        { "velocitySensitivity", "Velocity", 0.0f, 100.0f, 75.0f, 1.0f },
    };

    // The gate starts enabled, so its threshold of -50 belongs to the state of a fresh insert. The
    // cabinet starts at position 2 and the amp model at position 1, each out of four.
    const Declared guitarAmp[] = {
        { "ampModel", "Amp Model", 0.0f, 3.0f, 1.0f, 1.0f },
        { "inputGain", "Input Gain", -12.0f, 12.0f, 0.0f, 0.5f },
        { "gain", "Gain", 0.0f, 100.0f, 50.0f, 1.0f },
        { "bass", "Bass", 0.0f, 100.0f, 50.0f, 1.0f },
        { "mid", "Mid", 0.0f, 100.0f, 50.0f, 1.0f },
        { "treble", "Treble", 0.0f, 100.0f, 50.0f, 1.0f },
        { "presence", "Presence", 0.0f, 100.0f, 50.0f, 1.0f },
        { "master", "Master", 0.0f, 100.0f, 50.0f, 1.0f },
        { "mix", "Mix", 0.0f, 100.0f, 100.0f, 1.0f },
        { "cabType", "Cabinet", 0.0f, 3.0f, 2.0f, 1.0f },
        { "gateEnabled", "Gate", 0.0f, 1.0f, 1.0f, 1.0f },
        { "gateThreshold", "Gate Threshold", -80.0f, 0.0f, -50.0f, 0.5f },
    };

    // Holds the same twelve ids as the guitar amp in another order: input gain and presence follow
    // the cabinet here instead of sitting among the tone controls. The id "gain" is displayed as
    // "Drive" and starts at 40 instead of 50, and the cabinet starts at 1 instead of 2.
    const Declared bassAmp[] = {
        { "ampModel", "Amp Model", 0.0f, 3.0f, 1.0f, 1.0f },
        { "gain", "Drive", 0.0f, 100.0f, 40.0f, 1.0f },
        { "bass", "Bass", 0.0f, 100.0f, 50.0f, 1.0f },
        { "mid", "Mid", 0.0f, 100.0f, 50.0f, 1.0f },
        { "treble", "Treble", 0.0f, 100.0f, 50.0f, 1.0f },
        { "master", "Master", 0.0f, 100.0f, 50.0f, 1.0f },
        { "mix", "Mix", 0.0f, 100.0f, 100.0f, 1.0f },
        { "cabType", "Cabinet", 0.0f, 3.0f, 1.0f, 1.0f },
        { "inputGain", "Input Gain", -12.0f, 12.0f, 0.0f, 0.5f },
        { "presence", "Presence", 0.0f, 100.0f, 50.0f, 1.0f },
        { "gateEnabled", "Gate", 0.0f, 1.0f, 1.0f, 1.0f },
        { "gateThreshold", "Gate Threshold", -80.0f, 0.0f, -50.0f, 0.5f },
    };

    // One test case: a processor type and the rows expected of it. The vector holds its own copy
    // of the rows, so tables of different lengths share one type, as the parameterised suite
    // requires.
    struct Table
    {
        // Passed to the fixture to create the processor and also used to build the test's name.
        const char* type;
        std::vector<Declared> parameters;

        // Taking the array by reference lets the compiler deduce N, so the row count can't drift
        // from the rows: passing the limiter array gives N = 3 and three copied rows.
        template <size_t N>
        Table (const char* t, const Declared (&p)[N]) : type (t), parameters (p, p + N) {}
        // Leaves the rows empty, which is a real expectation: the test then requires a parameter
        // count of 0 and the loop has nothing to visit.
        Table (const char* t) : type (t) {}
    };

    // The order here sets only the order of the test cases. Each string must match the processor's
    // type exactly, including case: "channelpan" is lower case while the others are upper case.
    // The last entry has no array, so it uses the one-argument constructor and expects no
    // parameters.
    const Table tables[] = {
        { "EQ", eq },
        { "COMPRESSOR", compressor },
        { "LIMITER", limiter },
        { "REVERB", reverb },
        { "DELAY", delay },
        { "GATE", gate },
        { "CHORUS", chorus },
        { "PHASER", phaser },
        { "FLANGER", flanger },
        { "OVERDRIVE", overdrive },
        { "TREMOLO", tremolo },
        { "VIBRATO", vibrato },
        { "AUTO_PAN", autoPan },
        { "BITCRUSHER", bitcrusher },
        { "UTILITY", utility },
        { "channelpan", channelpan },
        { "TAPE_SATURATION", tapeSaturation },
        { "AUTO_FILTER", autoFilter },
        { "DE_ESSER", deEsser },
        { "STEREO_IMAGER", stereoImager },
        { "STEREO_SPREADER", stereoSpreader },
        { "EXPANDER", expander },
        { "SYNTH", synth },
        { "DRUM_MACHINE", drumMachine },
        { "INSTRUMENT_SAMPLER", instrumentSampler },
        { "DRUM_SAMPLER", drumSampler },
        { "GUITAR_AMP", guitarAmp },
        { "BASS_AMP", bassAmp },
        { "OSTREVANE_FX_DESIGNER" },
    };

    // GoogleTest accepts only letters, digits and underscores in a parameterised test's name, and
    // names within a suite must be unique. The type is used as the name so that a failure shows
    // which processor it concerns.
    std::string tableName (const ::testing::TestParamInfo<Table>& info)
    {
        std::string s = info.param.type;
        // The loop edits the copy in place. "AUTO_PAN" comes out unchanged because an underscore
        // is replaced by itself. The cast is needed because isalnum is undefined for negative char
        // values. Two types that differ only in punctuation would end up with the same name.
        for (auto& c : s)
            if (! std::isalnum ((unsigned char) c))
                c = '_';
        return s;
    }

    // TEST_P needs both a test fixture and access to the current parameter, so the shared fixture
    // is combined with GoogleTest's parameter interface.
    struct DeclaredParameters : ProcessorFixture, ::testing::WithParamInterface<Table> {};
}

TEST_P (DeclaredParameters, MatchTheTableInOrderWithRangesDefaultsAndSteps)
{
    const auto& table = GetParam();
    // A new processor is made for each table, and nothing is set on it before the checks, so the
    // values read below are its starting values.
    auto processor = createAs<OstrevanePlugin> (table.type);
    ASSERT_NE (processor, nullptr);
    // Asserted before the loop for two reasons: the loop indexes the processor by table position,
    // so a shorter list would be read past its end, and a surplus parameter at the end would
    // otherwise go unnoticed.
    ASSERT_EQ (processor->getNumAutomatableParameters(), (int) table.parameters.size());

    for (int i = 0; i < (int) table.parameters.size(); ++i)
    {
        const auto& e = table.parameters[(size_t) i];
        const auto* p = processor->getAutomatableParameter (i);
        // Adds position and id to each failure in this pass, such as "2 band0Freq" for the EQ's
        // third row, since the checks below print only the differing values.
        SCOPED_TRACE (std::to_string (i) + " " + e.id);

        // The checks in the loop are EXPECT rather than ASSERT, so one run reports every mismatch
        // in a table. After a misplaced row, many of the following positions fail as well, and the
        // first one reported shows where the order broke.
        EXPECT_EQ (p->paramID, e.id);
        EXPECT_EQ (p->getParameterName(), e.name);
        // Bounds and step are compared exactly, without a tolerance, so the table has to hold the
        // same float values as the processor.
        EXPECT_EQ (p->getValueRange().start, e.minimum);
        EXPECT_EQ (p->getValueRange().end, e.maximum);
        EXPECT_EQ (p->getValueRange().interval, e.step);
        // A skew of 1 is a linear mapping in JUCE's range type. No column holds it because it is
        // the same for every row.
        EXPECT_EQ (p->getValueRange().skew, 1.0f);
        // A fresh insert plays the default exactly; the default the engine reports for a
        // reset lies on the step grid (0.707 in steps of 0.01 reads 0.71).
        EXPECT_EQ (processor->getParameterValue (e.id), e.defaultValue);
        // Snapping counts steps from the start of the range: (0.707 - 0.1) / 0.01 is 60.7, which
        // rounds to 61 and gives 0.71. Passing the expected value through the range's own function
        // keeps the table free of snapped numbers, and with a step of 0 an in-range value passes
        // through unchanged.
        EXPECT_EQ (p->getDefaultValue(), p->getValueRange().snapToLegalValue (e.defaultValue));
    }
}

// Creates one separately named and filterable test per table, with names ending in the type, such
// as "/REVERB". One processor failing does not stop the others from being checked.
INSTANTIATE_TEST_SUITE_P (EveryProcessor, DeclaredParameters, ::testing::ValuesIn (tables), tableName);
