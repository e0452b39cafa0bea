#include "diagnostics/NativeTraceLog.h"

#include "base/PrefixingStreamBuf.h"

namespace ostrevane::diagnostics
{

NativeTraceLog& NativeTraceLog::getInstance()
{
    static NativeTraceLog instance;
    return instance;
}

void NativeTraceLog::open()
{
    opened = true;
    PrefixingStreamBuf::setTraceHook (&NativeTraceLog::appendLine);
}

void NativeTraceLog::close()
{
    if (opened.exchange (false))
        PrefixingStreamBuf::setTraceHook (nullptr);
}

bool NativeTraceLog::isOpen() const noexcept { return opened.load(); }

void NativeTraceLog::appendLine (const char* prefix, size_t prefixBytes, const char* text, size_t textBytes)
{
    auto& self = getInstance();
    std::string line;
    line.reserve (prefixBytes + textBytes);
    line.append (prefix, prefixBytes).append (text, textBytes);

    const std::lock_guard guard (self.lock);
    self.lines.push_back (std::move (line));

    while (self.lines.size() > maxLines)
        self.lines.pop_front();
}

juce::StringArray NativeTraceLog::recentLines() const
{
    const std::lock_guard guard (lock);
    juce::StringArray result;

    for (auto& line : lines)
        result.add (juce::String::fromUTF8 (line.data(), (int) line.size()));

    return result;
}

} // namespace ostrevane::diagnostics
