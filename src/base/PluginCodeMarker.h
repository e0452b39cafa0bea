#pragma once

namespace ostrevane
{

/** Names, for the crash handler, the hosted plug-in whose code this thread is running.

    One binary can hold several plug-ins (every LV2 plug-in of a bundle, for instance):
    the addresses of a fault say which binary it happened in, not which of its plug-ins
    was running. The fault record adds the name held here, so that only that plug-in is
    blocked afterwards. A thread-local pointer, set and restored around each call into a
    plug-in: no lock, no allocation, safe on an audio thread and readable from a signal
    handler on the faulting thread. The text (the plug-in's identifier, NUL-terminated
    UTF-8) must outlive the scope. */
class ScopedPluginCode
{
public:
    explicit ScopedPluginCode (const char* identifier) noexcept : previous (current)   { current = identifier; }
    ~ScopedPluginCode() noexcept                                                        { current = previous; }

    /** The identifier of the plug-in running on this thread, or null. */
    static const char* runningOnThisThread() noexcept   { return current; }

    ScopedPluginCode (const ScopedPluginCode&) = delete;
    ScopedPluginCode& operator= (const ScopedPluginCode&) = delete;

private:
    static inline thread_local const char* current = nullptr;
    const char* previous;
};

} // namespace ostrevane
