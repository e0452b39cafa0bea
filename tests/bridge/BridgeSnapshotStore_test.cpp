/*
 * Checks a store that keeps reply texts under generated resource paths and hands out small
 * reference objects in their place. Storing a text returns a reference with path, byte size and
 * sequence number, and reading that path gives the text back until it is evicted or the store is
 * cleared. Two bounds drive eviction, a count of texts and a sum of bytes, and the oldest text
 * goes first. The last test runs the same rules on texts held as shared pieces, which must count
 * and read as their joined form.
 */
#include "bridge/BridgeSnapshotStore.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace bridge = ostrevane::bridge;

namespace
{
    juce::String pathOf (const juce::var& reference)    { return reference["resourcePath"].toString(); }
    juce::int64 sequenceOf (const juce::var& reference) { return (juce::int64) reference["sequence"]; }

    // Tells a held snapshot from an evicted one by reading it, which works as a probe because a
    // read leaves the text in place.
    bool holds (const bridge::BridgeSnapshotStore& store, const juce::var& reference)
    {
        return store.read (pathOf (reference)).has_value();
    }
} // namespace

TEST (BridgeSnapshotStore, ReferenceNamesTheStoredText)
{
    bridge::BridgeSnapshotStore store;
    const std::string text = "[\"\xc3\xa9\"]";   // six bytes, five characters

    const auto first = store.store (text);
    const auto second = store.store ("{}");

    // The properties are read by index, so their order is part of what is checked, not just their
    // names.
    const auto& properties = first.getDynamicObject()->getProperties();
    ASSERT_EQ (properties.size(), 3);
    EXPECT_EQ (properties.getName (0).toString(), "resourcePath");
    EXPECT_EQ (properties.getName (1).toString(), "byteSize");
    EXPECT_EQ (properties.getName (2).toString(), "sequence");

    // The number in the path is the sequence, here 1, and 32 lowercase hex digits follow it.
    EXPECT_TRUE (std::regex_match (pathOf (first).toStdString(),
                                   std::regex ("ostrevane/bridge-snapshots/snapshot-1-[0-9a-f]{32}\\.json")));
    EXPECT_EQ ((juce::int64) first["byteSize"], 6);
    EXPECT_EQ (sequenceOf (first), 1);
    EXPECT_EQ (sequenceOf (second), 2);
    // Compares just the part after the last dash, so two paths must differ in their hex digits and
    // not merely in the sequence number.
    EXPECT_NE (pathOf (first).fromLastOccurrenceOf ("-", false, false),
               pathOf (second).fromLastOccurrenceOf ("-", false, false));

    // Reading does not consume.
    EXPECT_EQ (store.read (pathOf (first)), text);
    EXPECT_EQ (store.read (pathOf (first)), text);
    EXPECT_EQ (store.read (std::string_view ("ostrevane/bridge-snapshots/nothing.json")), std::nullopt);
    // Six bytes for the first text and two for "{}" make 8; the size counts UTF-8 bytes, not
    // characters.
    EXPECT_EQ (store.heldBytes(), 8u);
}

TEST (BridgeSnapshotStore, The129thSnapshotEvictsTheFirst)
{
    bridge::BridgeSnapshotStore store;
    std::vector<juce::var> references;

    // Each text is its own index, so a read shows exactly which snapshot survived: storing "128"
    // pushes out "0", and "1" becomes the oldest.
    for (int i = 0; i < 129; ++i)
        references.push_back (store.store (std::to_string (i)));

    EXPECT_EQ (store.size(), 128u);
    EXPECT_FALSE (holds (store, references[0]));
    EXPECT_EQ (store.read (pathOf (references[1])), "1");
    EXPECT_EQ (store.read (pathOf (references[128])), "128");
}

TEST (BridgeSnapshotStore, ByteBoundEvictsOldestUntilTheNewTextFits)
{
    // The same rules as the 256 MiB bound, scaled down to bytes.
    struct Row { const char* name; std::vector<size_t> sizes; std::vector<bool> kept; };

    // Worked against 256 bytes: 156 + 100 fills the bound exactly and evicts nothing. With 100,
    // 100 and 56 held, another 100 would make 356, so dropping the first 100 is enough. A text of
    // 300 can never fit, so the others go and it is held alone above the bound, until the next
    // store evicts it.
    const Row rows[] = {
        { "200 then 100 evicts the 200",        { 200, 100 },          { false, true } },
        { "filling exactly to the bound",       { 156, 100 },          { true, true } },
        { "evicts only as many as needed",      { 100, 100, 56, 100 }, { false, true, true, true } },
        { "an oversized text is stored alone",  { 10, 20, 300 },       { false, false, true } },
        { "and is evicted by the next one",     { 300, 1 },            { false, true } },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        // The first limit is the number of texts, the second the bytes; with at most four texts in
        // a row the count never decides here.
        bridge::BridgeSnapshotStore store ({ 128, 256 });
        std::vector<juce::var> references;
        uint64_t expectedHeld = 0;

        for (size_t i = 0; i < row.sizes.size(); ++i)
            references.push_back (store.store (std::string (row.sizes[i], 'x')));

        // Checked after the last store of the row, so kept describes the final state and not what
        // was held along the way.
        for (size_t i = 0; i < row.sizes.size(); ++i)
        {
            EXPECT_EQ (holds (store, references[i]), row.kept[i]) << "snapshot " << i;
            expectedHeld += row.kept[i] ? row.sizes[i] : 0;
        }

        EXPECT_EQ (store.heldBytes(), expectedHeld);
    }
}

TEST (BridgeSnapshotStore, ClearDropsTextsButTheSequenceContinues)
{
    bridge::BridgeSnapshotStore store;
    const auto before = store.store ("[1]");
    store.store ("[2]");

    store.clear();

    EXPECT_EQ (store.size(), 0u);
    EXPECT_EQ (store.heldBytes(), 0u);
    EXPECT_FALSE (holds (store, before));

    const auto after = store.store ("[3]");
    // Had the sequence restarted, a reference from before the clear could carry the same number as
    // a later one.
    EXPECT_EQ (sequenceOf (after), 3);
    EXPECT_EQ (store.read (pathOf (after)), "[3]");
}

TEST (BridgeSnapshotStore, ATextKeptAsPiecesReadsCountsAndEvictsAsItsJoinedText)
{
    const auto piece = [] (const char* text) { return std::make_shared<const std::string> (text); };
    const auto shared = piece ("{\"a\":1}");

    struct Row { const char* name; bridge::JoinedText text; std::string joined; };

    // The four strings are the opening, the separator, the closing and the text for no pieces at
    // all. Two empty pieces still give "<,>" and not "-", because the last string depends on the
    // number of pieces and not on their length.
    const Row rows[] = {
        { "no pieces",              { {},                                     "[\n", ",\n", "\n]", "[]" }, "[]" },
        { "one piece",              { { shared },                             "[\n", ",\n", "\n]", "[]" }, "[\n{\"a\":1}\n]" },
        { "pieces and separators",  { { shared, piece ("2"), piece ("\xc3\xa9") }, "[", ", ", "]", "" },   "[{\"a\":1}, 2, \xc3\xa9]" },
        { "a piece used twice",     { { shared, shared },                     "(", "|", ")", "" },         "({\"a\":1}|{\"a\":1})" },
        { "an empty piece",         { { piece (""), piece ("") },             "<", ",", ">", "-" },        "<,>" },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        // The size must agree with the joined text without a reader having to join it: the piece
        // used twice counts 1 + 7 + 1 + 7 + 1 = 17 bytes.
        EXPECT_EQ (row.text.size(), row.joined.size());
        EXPECT_EQ (row.text.toString(), row.joined);

        bridge::BridgeSnapshotStore store;
        const auto reference = store.store (row.text);
        EXPECT_EQ ((juce::int64) reference["byteSize"], (juce::int64) row.joined.size());
        EXPECT_EQ (store.read (pathOf (reference)), row.joined);
        EXPECT_EQ (store.heldBytes(), row.joined.size());
    }

    // Both kinds count their joined size against the byte bound.
    bridge::BridgeSnapshotStore store ({ 128, 20 });
    const auto joined = store.store (bridge::JoinedText { { piece ("0123456789") }, "[", ",", "]", "[]" });   // 12 bytes
    const auto plain = store.store (std::string (8, 'x'));
    EXPECT_TRUE (holds (store, joined));
    EXPECT_EQ (store.heldBytes(), 20u);

    // 20 bytes are held already, so 3 more would make 23; the oldest text, the joined one of 12,
    // goes and 8 + 3 = 11 remain.
    const auto next = store.store (bridge::JoinedText { { piece ("a") }, "[", ",", "]", "[]" });   // 3 bytes
    EXPECT_FALSE (holds (store, joined));
    EXPECT_TRUE (holds (store, plain));
    EXPECT_EQ (store.heldBytes(), 11u);
    EXPECT_EQ (store.read (pathOf (next)), "[a]");
}
