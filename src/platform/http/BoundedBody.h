#pragma once

#include "platform/http/HttpClient.h"

namespace ostrevane::platform
{

/** How long a network read may go without moving a byte, and how many bytes a body
    read into memory may have. Every body the program reads whole goes through
    readWholeBody(), so no server can hold a reader for ever or fill the memory. */
struct BodyLimits
{
    juce::int64 maxBytes = 0;
    int stallLimitMs = 15000;    ///< the transfers' no-data limit
};

struct BodyRead
{
    bool connected = false;      ///< the response's headers arrived
    bool stalled = false;        ///< cancelled after stallLimitMs without data
    bool tooLarge = false;       ///< the body passed maxBytes (bytes is then empty)
    bool broken = false;         ///< cancelled, stalled, too large or cut off: not the whole body
    juce::MemoryBlock bytes;
};

/** Connects and reads the whole body, at most limits.maxBytes of it. A watch on its own
    thread cancels the stream once nothing has moved for stallLimitMs: while waiting for
    the headers (a server that accepts and never answers) and between body bytes. */
BodyRead readWholeBody (HttpStream& stream, const BodyLimits& limits);

} // namespace ostrevane::platform
