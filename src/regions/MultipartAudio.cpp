/*
 * Finds the audio inside a multipart body and can shrink a saved download to just that audio.
 * unwrapMultipartAudioFile asks extractMultipartAudio to load the file. That in turn hands the
 * block to findMultipartAudioPart, which cuts the body at its delimiter and picks one part by
 * content type. The answer is an offset and length into the scanned bytes, so it must be used with
 * the same block that was searched.
 */
#include "regions/MultipartAudio.h"
#include "base/RegularAudioFile.h"
#include "base/RegularFile.h"

#include "base/PathPolicy.h"

#include <cstring>
#include <vector>

namespace ostrevane::regions
{

namespace
{
const char* findBytes (const char* from, const char* end, const char* needle, size_t needleSize)
{
    if (needleSize == 0 || static_cast<size_t> (end - from) < needleSize)
        return nullptr;

    // The last place where the needle still fits: with 10 bytes and a needle of 4, last is from +
    // 6. Staying at or before it keeps memcmp inside the range.
    const auto* last = end - needleSize;

    for (auto* p = from; p <= last; ++p)
    {
        // Jumps to the next byte that could begin a match. The + 1 includes last itself, so a
        // needle at the very end is found.
        p = static_cast<const char*> (std::memchr (p, needle[0], static_cast<size_t> (last - p) + 1));

        if (p == nullptr)
            return nullptr;

        if (std::memcmp (p, needle, needleSize) == 0)
            return p;
    }

    return nullptr;
}

struct Part
{
    juce::String headers;
    // Points into the scanned buffer, which must outlive the Part.
    const char* body = nullptr;
    size_t bodyLength = 0;
};
} // namespace

juce::String multipartPartContentType (const juce::String& headers)
{
    juce::StringArray lines;
    lines.addTokens (headers, "\r\n", {});

    for (const auto& line : lines)
        if (line.startsWithIgnoreCase ("content-type:"))
            return line.fromFirstOccurrenceOf (":", false, false).trim().toLowerCase();

    return {};
}

MultipartAudioPart findMultipartAudioPart (const void* dataIn, size_t n)
{
    const auto* data = static_cast<const char*> (dataIn);
    const auto* end = data + n;

    if (n < 8 || data[0] != '-' || data[1] != '-')
        return {};

    // The first line is the delimiter and its line break must lie within the first 80 bytes, which
    // bounds the search in a large file that merely begins with two dashes.
    const auto* firstBreak = findBytes (data, data + std::min<size_t> (n, 80), "\r\n", 2);

    if (firstBreak == nullptr || firstBreak - data < 3)
        return {};

    for (auto* p = data; p < firstBreak; ++p)
    {
        const auto c = static_cast<unsigned char> (*p);

        // Spaces, control characters and bytes above 126 rule out a delimiter line.
        if (c < 33 || c > 126)
            return {};
    }

    // The line break before a later delimiter is matched with it and so stays out of the part's
    // body: "--abc" is searched for as "\r\n--abc".
    std::string delimiter ("\r\n");
    delimiter.append (data, static_cast<size_t> (firstBreak - data));

    std::vector<Part> parts;
    const auto* pos = firstBreak + 2;

    for (;;)
    {
        const auto* next = findBytes (pos, end, delimiter.data(), delimiter.size());

        // A part with no delimiter after it is incomplete, so a cut-off body gives no result
        // instead of shortened audio.
        if (next == nullptr)
            return {};

        // Searching only up to next keeps a blank line of a later part from being used, and
        // guarantees that blank + 4 is not past next, so bodyLength cannot wrap.
        const auto* blank = findBytes (pos, next, "\r\n\r\n", 4);

        if (blank == nullptr)
            return {};

        Part part;
        part.headers = paths::textReplacingInvalidUtf8 ({ pos, static_cast<size_t> (blank - pos) });
        part.body = blank + 4;
        part.bodyLength = static_cast<size_t> (next - part.body);
        parts.push_back (std::move (part));

        const auto* after = next + delimiter.size();

        if (end - after < 2)
            return {};

        // A line break opens another part and two dashes end the body. Anything else refuses the
        // whole body, for instance "--abcd" where the delimiter is "--abc".
        if (after[0] == '\r' && after[1] == '\n')
        {
            pos = after + 2;
            continue;
        }

        if (after[0] == '-' && after[1] == '-')
            break;

        return {};
    }

    // Points into parts, which must not grow from here on.
    const Part* chosen = nullptr;

    for (const auto& p : parts)
    {
        const auto type = multipartPartContentType (p.headers);

        if (type.startsWith ("audio/") || type.startsWith ("application/octet-stream"))
        {
            chosen = &p;
            break;
        }
    }

    if (chosen == nullptr)
    {
        for (const auto& p : parts)
        {
            const auto type = multipartPartContentType (p.headers);

            // Parts without a type are passed over, and contains also excludes types such as
            // "application/problem+json".
            if (type.isNotEmpty() && ! type.contains ("json"))
            {
                chosen = &p;
                break;
            }
        }
    }

    // An empty chosen part ends the search; no other part is tried in its place.
    if (chosen == nullptr || chosen->bodyLength < 1)
        return {};

    MultipartAudioPart result;
    result.found = true;
    result.offset = static_cast<std::uint64_t> (chosen->body - data);
    result.length = chosen->bodyLength;
    return result;
}

MultipartAudioPart findMultipartAudioPart (const juce::MemoryBlock& block)
{
    return findMultipartAudioPart (block.getData(), block.getSize());
}

MultipartAudioPart extractMultipartAudio (const juce::File& file, juce::MemoryBlock& bytes)
{
    bytes.reset();

    // A saved download is a regular file no larger than the biggest transfer.
    auto in = files::openRegularFileStream (file, files::maxWholeFileReadBytes);

    if (in == nullptr)
        return {};

    char head[2] {};

    // Going back to 0 puts the two tested bytes into the block as well, which keeps block and file
    // offsets equal.
    if (in->read (head, 2) != 2 || head[0] != '-' || head[1] != '-' || ! in->setPosition (0))
        return {};

    // A short read is discarded whole, because its offsets and lengths could not be relied on.
    if ((juce::int64) in->readIntoMemoryBlock (bytes) != in->getTotalLength())
    {
        bytes.reset();
        return {};
    }

    return findMultipartAudioPart (bytes);
}

bool unwrapMultipartAudioFile (const juce::File& file, juce::AudioFormatManager& formats)
{
    juce::MemoryBlock bytes;
    const auto part = extractMultipartAudio (file, bytes);

    if (! part.found)
        return false;

    const auto sizeBefore = file.getSize();
    // Its destructor deletes the temporary file on each early return below.
    juce::TemporaryFile temp (file);

    {
        juce::FileOutputStream out (temp.getFile(), 16384);

        if (! out.openedOk())
            return false;

        const auto* start = static_cast<const char*> (bytes.getData()) + part.offset;

        if (! out.write (start, static_cast<size_t> (part.length)))
            return false;

        // Buffered bytes reach the disk here, so a late write error shows up in the status check
        // that follows.
        out.flush();

        if (out.getStatus().failed())
            return false;
    }

    // Only an audio part may replace the user's file: a body that carries, say, text
    // would otherwise be destroyed before anything finds out that it cannot be played.
    {
        // The inner scope closes the reader before the replacement, since an open handle can block
        // it on some platforms.
        auto reader = files::createReaderForRegularFile (formats, temp.getFile());

        if (reader == nullptr)
            return false;
    }

    if (! temp.overwriteTargetFileWithTemporary())
        return false;

    juce::Logger::writeToLog ("[MultipartAudio] unwrapped " + file.getFullPathName() + ": kept the audio part, "
                              + juce::String (static_cast<juce::int64> (part.length)) + " of "
                              + juce::String (sizeBefore) + " bytes");
    return true;
}

} // namespace ostrevane::regions
