/*
 * Checks that a fingerprint reflects a file's size and a hash of selected pieces, not its whole
 * content. Paths with nothing to read are compared with a default-constructed fingerprint, and a
 * file of zeros is changed by one byte to find which offsets reach the hash.
 */
#include "analysis/AudioFileFingerprint.h"
#include "support/ScratchFolder.h"

#include <gtest/gtest.h>

namespace
{
using namespace ostrevane;

TEST (AudioFileFingerprint, MissingPathsAndFoldersHaveNoSizeAndEmptyFilesNoHash)
{
    test::ScratchFolder folder;
    const analysis::AudioFileFingerprint none;

    EXPECT_EQ (analysis::fingerprintAudioFile (folder.file ("missing")), none);
    EXPECT_EQ (analysis::fingerprintAudioFile (folder.root), none);
    EXPECT_EQ (analysis::fingerprintAudioFile (juce::File()), none);

    folder.file ("empty").create();
    const auto empty = analysis::fingerprintAudioFile (folder.file ("empty"));
    EXPECT_EQ (empty.size, 0);
    EXPECT_EQ (empty.hash, 0u);
}

TEST (AudioFileFingerprint, ABytePutInAHashedPieceIsNoticedAndOneElsewhereIsNot)
{
    test::ScratchFolder folder;
    constexpr int size = 1000000;
    const auto file = folder.file ("big.bin");

    struct Case { const char* name; int offset; bool noticed; };

    // In 1000000 bytes the third window is hit at 333333 + 100 = 333433, while 116111 and 1000000
    // - 65536 - 10 = 934454 fall where nothing is hashed.
    const Case cases[] {
        { "head",                 10,                   true },
        { "last byte",            size - 1,             true },
        { "third window",         size * 3 / 9 + 100,   true },
        { "between the windows",  size * 1 / 9 + 5000,  false },
        { "before the tail",      size - 65536 - 10,    false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        juce::MemoryBlock bytes ((size_t) size, true);
        file.replaceWithData (bytes.getData(), bytes.getSize());
        const auto modified = file.getLastModificationTime();
        const auto before = analysis::fingerprintAudioFile (file);

        static_cast<char*> (bytes.getData())[c.offset] = 1;
        file.replaceWithData (bytes.getData(), bytes.getSize());
        // Puts the old time back; with the size unchanged too, just the byte itself can make the
        // fingerprints differ.
        file.setLastModificationTime (modified);

        EXPECT_EQ (analysis::fingerprintAudioFile (file) != before, c.noticed);
    }
}

} // namespace
