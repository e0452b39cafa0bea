#pragma once

#include <functional>
#include <string>

namespace ostrevane::platform
{

/** Cuts a byte stream, read in pieces, into lines (without their line feeds).

    Each byte is looked at once, however long a line grows over many pieces, and the
    longest line of a piece (the one that began in earlier pieces) is handed on without
    being copied: a line of hundreds of megabytes costs its own size, not its square.
*/
class LineSplitter
{
public:
    using LineHandler = std::function<void (std::string&& line)>;

    /** Adds the next piece of the stream; every line it completes goes to onLine, in order. */
    void append (const char* data, size_t size, const LineHandler& onLine);

    /** At the end of the stream: the last line when it had no line feed (else empty). */
    std::string takeRest();

private:
    std::string pending;   // the start of a line whose line feed has not arrived
};

} // namespace ostrevane::platform
