#pragma once

#include <juce_core/juce_core.h>

#include <limits>
#include <memory>
#include <optional>
#include <utility>

/** The one way the program reads a file named from outside (the page, a session
    document, a legacy file, a download): open without blocking, check on the opened
    descriptor that it is a regular file within a size bound, then read through that
    descriptor. A FIFO, a terminal, /dev/stdin or a socket never blocks the reader, a
    device that never ends (/dev/zero) is refused before a byte is read, and a name
    swapped for another file after the check cannot change what is read. */
namespace ostrevane::files
{

/** How opening or reading a regular file ended. */
enum class ReadOutcome
{
    ok,
    cannotOpen,     // missing, or not readable
    notRegular,     // a folder, a device (/dev/zero), a FIFO or a socket
    tooLarge,       // more bytes than the bound, at open time or while reading
    failed          // a read error
};

/** The bound for reading a whole file named from outside: the largest transfer the
    bridge carries. */
constexpr juce::int64 maxWholeFileReadBytes = (juce::int64) 256 * 1024 * 1024;

/** No size bound: for readers that stream a file in blocks (audio decoders), whose
    memory does not grow with the file. */
constexpr juce::int64 anySize = std::numeric_limits<juce::int64>::max();

/** An open descriptor; closed with the object. */
class UniqueFd
{
public:
    UniqueFd() = default;
    explicit UniqueFd (int descriptor) noexcept : fd (descriptor) {}
    UniqueFd (UniqueFd&& other) noexcept : fd (std::exchange (other.fd, -1)) {}
    UniqueFd& operator= (UniqueFd&& other) noexcept;
    ~UniqueFd();

    int get() const noexcept          { return fd; }
    bool isValid() const noexcept     { return fd >= 0; }
    int release() noexcept            { return std::exchange (fd, -1); }

private:
    int fd = -1;
    JUCE_DECLARE_NON_COPYABLE (UniqueFd)
};

/** Opens a file for reading as described above. On success the descriptor is valid
    (blocking again, positioned at 0) and size holds the file's size; otherwise the
    outcome says why and the descriptor is invalid. */
UniqueFd openRegularFile (const juce::File& file, juce::int64 maxBytes, ReadOutcome& outcome, juce::int64& size);

/** True when openRegularFile() would open the file (any size): for readers that must
    hand the framework a path (memory maps), checked just before. */
bool isRegularFile (const juce::File& file);

/** Reads a whole regular file from a descriptor opened with O_NONBLOCK (invalid:
    cannotOpen), checked as openRegularFile() checks; the caller keeps the descriptor. */
ReadOutcome readRegularDescriptor (int fd, juce::int64 maxBytes, juce::MemoryBlock& bytes);

/** Reads a whole regular file into bytes, at most maxBytes of it. A file that grows
    past the bound while it is read is refused too. On any outcome but ok, bytes is
    left empty. */
ReadOutcome readRegularFile (const juce::File& file, juce::int64 maxBytes, juce::MemoryBlock& bytes);

/** A whole regular file of at most maxBytes as text, read the way the framework reads
    text files (a UTF-16 mark selects UTF-16, a UTF-8 mark is skipped, else UTF-8);
    nothing when it cannot be read. */
std::optional<juce::String> readRegularText (const juce::File& file, juce::int64 maxBytes);

/** A stream over a regular file of at most maxBytes, read through the descriptor that
    was checked; null when the file cannot be opened this way. */
std::unique_ptr<juce::InputStream> openRegularFileStream (const juce::File& file, juce::int64 maxBytes = anySize);

/** The most bytes the program reads from one small text file of its own or of the
    system's (settings, records, ids, /proc files). */
constexpr juce::int64 maxSmallTextBytes = (juce::int64) 4 * 1024 * 1024;

} // namespace ostrevane::files
