/*
 * Checks the port name chosen for a channel: its own name where that can serve, otherwise in_ or
 * out_ with the index plus one.
 */
#include "te/devices/JackPortNames.h"

#include <gtest/gtest.h>

namespace
{
using te::JackPortNamingType;

TEST (JackPortNames, EachPortTakesItsChannelsNameUnlessThatCannotNameAPort)
{
    // Port names within a JACK client must be unique, and a colon separates client from port, so
    // duplicates and "a:b" fall back to numbers. Index 3 becomes out_4.
    const struct { const char* name; juce::StringArray channels; int index; bool forInput; const char* expected; } cases[] {
        { "the system's playback channel",   { "playback_1", "playback_2" }, 1, false, "playback_2" },
        { "the system's capture channel",    { "capture_1", "capture_2" },   0, true,  "capture_1" },
        { "a channel without a name",        { "", "right" },                0, false, "out_1" },
        { "a name that holds a client part", { "a:b" },                      0, true,  "in_1" },
        { "two channels of one name",        { "mono", "mono" },             1, false, "out_2" },
        { "past the channels listed",        { "left" },                     3, false, "out_4" },
    };

    for (const auto& c : cases)
        EXPECT_EQ (JackPortNamingType::portNameFor (c.channels, c.index, c.forInput), juce::String (c.expected)) << c.name;
}
} // namespace
