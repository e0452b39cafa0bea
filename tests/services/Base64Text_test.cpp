/*
 * Checks the base64 text helpers and the SHA-256 helper against fixed vectors and against JUCE's
 * own classes. The decoder may be stricter than juce::Base64, but where both accept a text they
 * must give the same bytes. Digests are taken from memory and from files, and both routes must
 * agree on the same data. The file route must also answer with a fixed digest, without blocking,
 * for paths that are not regular files.
 */
#include "services/Base64Text.h"
#include "services/Sha256.h"

#include <gtest/gtest.h>
#include <juce_cryptography/juce_cryptography.h>

#include "support/ScratchFolder.h"

#include <sys/stat.h>

namespace base64 = ostrevane::services::base64;

TEST (Base64Text, DecodesRfc4648StrictlyLikeTheFrameworkDecoder)
{
    const struct { const char* text; bool ok; const char* bytes; } cases[] = {
        { "",          true,  "" },
        { "YWJj",      true,  "abc" },
        { "YWI=",      true,  "ab" },
        { "YQ==",      true,  "a" },
        { "YQ==YWJj",  true,  "aabc" },      // "=" ends only its own group
        { "YQ=j",      true,  "a" },
        { "Y===",      false, "" },
        { "=QQQ",      false, "" },
        { "YWJ",       false, "" },          // short last group
        { "YWJj\n",    false, "" },
        { "YW Jj",     false, "" },
        { "YW-j",      false, "" },          // the URL-safe alphabet is not accepted
        { "3.gI1X",    false, "" },          // the memory-block text is a different form
    };

    for (auto& c : cases)
    {
        // Fresh blocks for each case, so bytes of an earlier one cannot hide a decoder that writes
        // nothing.
        juce::MemoryBlock ours, theirs;
        juce::MemoryOutputStream frameworkOut (theirs, false);

        EXPECT_EQ (base64::decodeRfc4648 (juce::String (c.text), ours), c.ok) << c.text;
        // For a refused text the expected bytes are "", so a failure must leave no partly decoded
        // group behind.
        EXPECT_EQ (ours.toString(), juce::String (c.bytes)) << c.text;

        // Agrees with juce::Base64 wherever that one accepts the text.
        if (juce::Base64::convertFromBase64 (frameworkOut, c.text))
        {
            // The stream may have grown the block beyond what was written; flushing trims it, and
            // without that the comparison by size would fail.
            frameworkOut.flush();
            EXPECT_TRUE (c.ok) << c.text;
            EXPECT_EQ (ours, theirs) << c.text;
        }
    }

    // Four characters but five bytes: the length fits a group, so only the alphabet check can turn
    // it down.
    juce::MemoryBlock unused;
    EXPECT_FALSE (base64::decodeRfc4648 (juce::String::fromUTF8 ("YW\xc3\xa9j"), unused));
}

TEST (Base64Text, RoundTripsEveryByteValueAndWritesTheMemoryBlockForm)
{
    juce::MemoryBlock all;

    // 769 bytes: each value comes three times, 256 apart, and so falls on all three positions of a
    // 3-byte group. The one byte left over needs "==" padding.
    for (int i = 0; i < 256 * 3 + 1; ++i)
        all.append (&i, 1);

    juce::MemoryBlock decoded;
    ASSERT_TRUE (base64::decodeRfc4648 (base64::encodeRfc4648 (all.getData(), all.getSize()), decoded));
    EXPECT_EQ (decoded, all);

    // The number before the dot is the byte count, so an empty block still gives "0.".
    EXPECT_EQ (base64::encodeMemoryBlockText (juce::MemoryBlock ("abc", 3)), "3.gI1X");
    EXPECT_EQ (base64::encodeMemoryBlockText ({}), "0.");
}

TEST (Sha256, MatchesKnownDigestsForMemoryAndFiles)
{
    using ostrevane::services::Sha256;

    EXPECT_EQ (Sha256::ofBytes ("", 0), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ (Sha256::ofBytes ("abc", 3), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    // Agrees with the framework's digest across buffer boundaries.
    juce::MemoryBlock big ((1 << 20) + 17, true);
    // Neighbouring bytes differ, so a chunk that is skipped or hashed twice changes the digest.
    for (size_t i = 0; i < big.getSize(); ++i)
        big[i] = (char) (i * 31);

    const auto expected = juce::SHA256 (big).toHexString();
    EXPECT_EQ (Sha256::ofBytes (big.getData(), big.getSize()), expected);

    const auto file = juce::File::createTempFile ("sha");
    ASSERT_TRUE (file.replaceWithData (big.getData(), big.getSize()));
    EXPECT_EQ (Sha256::ofFile (file), expected);
    file.deleteFile();

    EXPECT_EQ (Sha256::ofFile (file), juce::String::repeatedString ("0", 64));

    // Outer spaces and capitals pass once normalised; 63 digits or a 65th character do not.
    const struct { const char* text; bool valid; } hashes[] = {
        { "  E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855 ", true },
        { "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b85", false },
        { "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855x", false },
    };

    for (auto& h : hashes)
        EXPECT_EQ (Sha256::isValidHex (Sha256::normalise (h.text)), h.valid) << h.text;
}

TEST (Sha256, OnlyRegularFilesAreHashedAndNothingIsWaitedOn)
{
    using ostrevane::services::Sha256;

    ostrevane::test::ScratchFolder scratch;
    const auto fifo = scratch.file ("pipe");
    // Opening a FIFO for reading normally blocks until a writer comes, and /dev/zero has no end.
    ASSERT_EQ (::mkfifo (fifo.getFullPathName().toRawUTF8(), 0600), 0);

    for (const auto& file : { fifo, juce::File ("/dev/zero"), scratch.root })
        EXPECT_EQ (Sha256::ofFile (file), Sha256::unreadableDigest()) << file.getFullPathName();

    const auto empty = scratch.file ("empty");
    ASSERT_TRUE (empty.create().wasOk());
    EXPECT_EQ (Sha256::ofFile (empty), Sha256::ofBytes ("", 0));
}
