#include "platform/webview/LineSplitter.h"

#include <utility>

namespace ostrevane::platform
{

void LineSplitter::append (const char* data, size_t size, const LineHandler& onLine)
{
    // What is pending holds no line feed: only the new bytes need a look.
    const auto firstNew = pending.size();
    pending.append (data, size);

    const auto firstEnd = pending.find ('\n', firstNew);
    if (firstEnd == std::string::npos)
        return;

    // The first line may have grown over many pieces: it leaves as it is, and only the
    // rest of this piece is copied.
    std::string rest (pending, firstEnd + 1);
    pending.resize (firstEnd);
    onLine (std::move (pending));
    pending = std::move (rest);

    size_t start = 0;
    for (size_t end; (end = pending.find ('\n', start)) != std::string::npos; start = end + 1)
        onLine (pending.substr (start, end - start));

    pending.erase (0, start);
}

std::string LineSplitter::takeRest()
{
    return std::exchange (pending, {});
}

} // namespace ostrevane::platform
