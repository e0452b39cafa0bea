#pragma once

#include <juce_core/juce_core.h>

#include <memory>

namespace ostrevane::services
{

/** SHA-256 digests as the file service compares them: 64 lower-case hexadecimal digits.

    Backed by libcrypto, which uses the processor's SHA extensions where present and
    is several times faster than juce::SHA256 on large files. Feed bytes with update()
    in any number of pieces, then read the digest once with finishAsHex().
*/
class Sha256
{
public:
    Sha256();
    ~Sha256();

    void update (const void* data, size_t numBytes);

    /** Ends the digest and returns it as text; the object is then reset for new data. */
    juce::String finishAsHex();

    /** The digest of a block of memory. */
    static juce::String ofBytes (const void* data, size_t numBytes);

    /** The digest of a file's content read from disk. A file that cannot be opened or
        read to its end, and anything but a regular file (a FIFO, a device), digests as
        32 zero bytes, so that it never matches a real hash. */
    static juce::String ofFile (const juce::File& file);

    /** The same for an open descriptor, read from its start; the caller keeps it. */
    static juce::String ofDescriptor (int fd);

    /** The 64 zeros that stand for "could not be read". */
    static juce::String unreadableDigest();

    /** The text trimmed of white space and lower-cased, as callers' hashes are compared. */
    static juce::String normalise (const juce::String& hashText);

    /** True for exactly 64 characters of "0123456789abcdef". */
    static bool isValidHex (const juce::String& normalisedHashText);

private:
    struct Context;
    std::unique_ptr<Context> context;

    JUCE_DECLARE_NON_COPYABLE (Sha256)
};

} // namespace ostrevane::services
