/*
 * Exercises a fixed-capacity list of short MIDI messages by filling it, sorting it and reading it
 * back. An add has two ways to fail here, a message that is too long or an array that is full, and
 * both raise the same dropped count. That count outlives clear() and goes back to zero through
 * resetNumDropped(). Sorting is compared with std::stable_sort, so messages with equal stamps must
 * keep their order of arrival.
 */
#include "te/MidiMessageArray.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace
{
    using te::MidiMessageArray;

    // The total counts the F0 and F7 bytes, so sysex (8) passes six payload bytes to JUCE. It must
    // be at least 2, because the subtraction is unsigned and would wrap.
    juce::MidiMessage sysex (int totalBytes)
    {
        // F0, payload, F7: the payload is what JUCE's factory takes.
        std::vector<juce::uint8> payload ((size_t) totalBytes - 2, 0x11);
        return juce::MidiMessage::createSysExMessage (payload.data(), (int) payload.size());
    }
} // namespace

TEST (MidiMessageArray, StoresShortMessagesInlineAndDropsLongOnes)
{
    struct Case { const char* what; juce::MidiMessage message; bool stored; };

    // The two short sysex rows pin the limit: 8 bytes still fit, 9 do not.
    const Case cases[] = {
        { "note on",            juce::MidiMessage::noteOn (3, 60, (juce::uint8) 100),  true },
        { "program change",     juce::MidiMessage::programChange (1, 5),               true },
        { "pitch wheel",        juce::MidiMessage::pitchWheel (16, 16383),             true },
        { "8-byte sysex",       sysex (8),                                             true },
        { "9-byte sysex",       sysex (9),                                             false },
        { "long sysex",         sysex (300),                                           false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // Capacity 4 leaves room, so a refusal can only come from the message's length.
        MidiMessageArray array (4);

        EXPECT_EQ (array.addMidiMessage (c.message, 0.25, 7), c.stored);
        EXPECT_EQ (array.size(), c.stored ? 1 : 0);
        EXPECT_EQ (array.getNumDropped(), c.stored ? 0u : 1u);

        if (c.stored)
        {
            const auto& m = array[0];
            EXPECT_EQ (m.timeStamp, 0.25);
            EXPECT_EQ (m.sourceID, 7u);
            // Lengths must match first, since std::equal reads as many bytes from the second
            // buffer as the first one holds.
            ASSERT_EQ (m.getRawDataSize(), c.message.getRawDataSize());
            EXPECT_TRUE (std::equal (m.getRawData(), m.getRawData() + m.getRawDataSize(), c.message.getRawData()));
            EXPECT_TRUE (m.toMidiMessage().getDescription() == c.message.getDescription());
        }
    }
}

TEST (MidiMessageArray, AFullArrayCountsWhatItRefusesAndClearKeepsTheCount)
{
    MidiMessageArray array (3);
    const auto note = juce::MidiMessage::noteOn (1, 64, 0.5f);

    for (int i = 0; i < 5; ++i)
        array.addMidiMessage (note, i * 0.001, 0);

    EXPECT_EQ (array.size(), 3);
    EXPECT_EQ (array.getCapacity(), 3);
    EXPECT_EQ (array.getNumDropped(), 2u);

    array.clear();
    EXPECT_TRUE (array.isEmpty());
    EXPECT_EQ (array.getNumDropped(), 2u);
    EXPECT_TRUE (array.addMidiMessage (note, 0.0, 0));

    array.resetNumDropped();
    EXPECT_EQ (array.getNumDropped(), 0u);

    EXPECT_EQ (MidiMessageArray().getCapacity(), MidiMessageArray::defaultCapacity);
}

TEST (MidiMessageArray, SortIsStableForAnySize)
{
    // Few distinct stamps, so that many messages tie; the byte pattern records the
    // order of arrival. Sizes straddle the insertion-sort run and the merge passes.
    std::mt19937 random (1234);

    for (const int n : { 0, 1, 2, 15, 16, 17, 33, 100, 1000, 2048 })
    {
        SCOPED_TRACE (n);
        MidiMessageArray array (2048);
        std::vector<std::pair<double, int>> expected;

        for (int i = 0; i < n; ++i)
        {
            const double stamp = (double) (random() % 7) * 0.001;
            // The index is split into two 7-bit data bytes: 1000 becomes 104 and 7, and 104 | (7
            // << 7) gives 1000 again.
            const juce::uint8 bytes[] = { 0xb0, (juce::uint8) (i & 0x7f), (juce::uint8) ((i >> 7) & 0x7f) };
            array.addMidiMessage (bytes, 3, stamp, 0);
            expected.emplace_back (stamp, i);
        }

        // Comparing stamps alone leaves ties in index order, which is the order expected of the
        // array.
        std::stable_sort (expected.begin(), expected.end(), [] (auto& a, auto& b) { return a.first < b.first; });
        array.sortByTimestamp();

        ASSERT_EQ (array.size(), n);
        int index = 0;

        for (const auto& m : array)
        {
            EXPECT_EQ (m.timeStamp, expected[(size_t) index].first);
            EXPECT_EQ (m.data[1] | (m.data[2] << 7), expected[(size_t) index].second);
            ++index;
        }
    }
}

TEST (MidiMessageArray, SourceIdsAreUniqueAndNonZero)
{
    const auto a = te::createUniqueMidiMessageSourceID();
    const auto b = te::createUniqueMidiMessageSourceID();
    EXPECT_NE (a, 0u);
    EXPECT_NE (a, b);
}
