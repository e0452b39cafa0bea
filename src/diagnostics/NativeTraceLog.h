#pragma once

#include <juce_core/juce_core.h>
#include <deque>
#include <mutex>
#include <string>

namespace ostrevane::diagnostics
{

/** Keeps the most recent console lines of the run so that an incident report can say
    what the process was doing. open() attaches it to the console prefixer; close()
    detaches it. appendLine runs under the console lock and never writes to the console. */
class NativeTraceLog
{
public:
    static NativeTraceLog& getInstance();

    void open();
    void close();
    bool isOpen() const noexcept;

    static void appendLine (const char* prefix, size_t prefixBytes, const char* text, size_t textBytes);

    /** The kept lines, oldest first, each prefix + text. */
    juce::StringArray recentLines() const;

    static constexpr size_t maxLines = 512;

private:
    NativeTraceLog() = default;

    mutable std::mutex lock;
    std::deque<std::string> lines;
    std::atomic<bool> opened { false };
};

} // namespace ostrevane::diagnostics
