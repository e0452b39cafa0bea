/*
 * Passes a table of plug-in channel layouts through ChannelWiring::make for a two-channel track
 * and compares what feeds the inputs, what feeds the track's channels afterwards, and how many
 * channels the instance's buffer needs.
 */
#include "te/hosting/ChannelWiring.h"

#include <gtest/gtest.h>

namespace
{
using te::ChannelWiring;
// Used in the table for a lone input fed from the whole track, an input that gets nothing, and a
// track channel left as it was.
constexpr auto mix = ChannelWiring::trackMix;
constexpr auto none = ChannelWiring::silence;
constexpr auto keep = ChannelWiring::unchanged;
}

// Every port has a channel of the instance's buffer; no track channel passes dry while
// the other is processed.
TEST (ChannelWiring, EveryPortHasABufferAndBothTrackChannelsAreTreatedAlike)
{
    struct Case
    {
        const char* name;
        int mainIns, totalIns, mainOuts, totalOuts;
        std::vector<int> inputs, track;
        int channels;
    };

    // In these rows the buffer size is the larger of the two totals: "a second input pair" has 4
    // inputs and 2 outputs, so 4 channels, with ports 2 and 3 silent. A single output feeds both
    // track channels, hence { 0, 0 }.
    const Case cases[] {
        { "stereo effect",             2, 2, 2, 2, { 0, 1 },             { 0, 1 },       2 },
        { "mono effect",               1, 1, 1, 1, { mix },              { 0, 0 },       1 },
        { "mono in, stereo out",       1, 1, 2, 2, { mix },              { 0, 1 },       2 },
        { "stereo in, mono out",       2, 2, 1, 1, { 0, 1 },             { 0, 0 },       2 },
        { "a second input pair",       2, 4, 2, 2, { 0, 1, none, none }, { 0, 1 },       4 },
        { "instrument",                0, 0, 2, 2, {},                   { 0, 1 },       2 },
        { "extra outputs",             2, 2, 2, 6, { 0, 1 },             { 0, 1 },       6 },
        { "surround input",            4, 4, 4, 4, { 0, 1, none, none }, { 0, 1 },       4 },
        { "analyser without outputs",  1, 1, 0, 0, { mix },              { keep, keep }, 1 },
        { "no audio at all",           0, 0, 0, 0, {},                   { keep, keep }, 0 },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto w = ChannelWiring::make (2, c.mainIns, c.totalIns, c.mainOuts, c.totalOuts);
        EXPECT_EQ (w.inputSources, c.inputs);
        EXPECT_EQ (w.trackSources, c.track);
        EXPECT_EQ (w.instanceChannels, c.channels);
    }
}
