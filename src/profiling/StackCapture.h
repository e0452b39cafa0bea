#pragma once

#include "profiling/LoadedModules.h"

#include <juce_core/juce_core.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>

/** Captures the call stack of one chosen thread from another thread, and turns its
    addresses into frames with module identities.

    The target is interrupted by a real-time signal whose handler only copies its
    registers and the live part of its stack into a buffer made in advance, then
    posts a semaphore; the handler is installed with SA_RESTART, so the target's
    blocking reads are restarted rather than failed. Unwinding, module lookup and text
    work run afterwards on the capturing thread, over a copy whose stack pointers were
    relocated into it. Captures are serialised process-wide. */
namespace ostrevane::profiling::stackcapture
{

constexpr int maxFrames = 128;
constexpr std::size_t stackCopyBytes = 524288;

/** A thread that can be captured. */
class Target
{
public:
    virtual ~Target() = default;
};

struct RawStack
{
    const char* status = "ok";
    int count = 0;
    std::array<std::uint64_t, maxFrames> frames {};
    double stoppedUs = -1.0;
};

struct ResolvedFrame
{
    std::uint64_t address = 0;
    juce::String module;
    std::uint64_t moduleOffset = 0;
    juce::String symbol;
    std::uint64_t symbolOffset = 0;
};

struct ModuleIdentity
{
    juce::String name, buildId, debugFile;
};

/** Module identities one caller has seen, by base address and by name. One thread only. */
struct ModuleCache
{
    std::map<std::uint64_t, ModuleIdentity> byBase;
    std::map<juce::String, ModuleIdentity> byName;
    /** Frames already resolved, by address and whether it was a return address: the
        symbol search of a large module is slow, and samples repeat their addresses. */
    std::map<std::pair<std::uint64_t, bool>, ResolvedFrame> byAddress;
    /** The loaded modules with their symbols sorted, read once per module. */
    LoadedModules loaded;
};

/** The calling thread as a target: its thread id and the top of its stack. */
std::shared_ptr<Target> makeCurrentThreadTarget();
/** A thread of this process by id, with the top of its stack. */
std::shared_ptr<Target> makeThreadTarget (int threadId, std::uint64_t stackTop);

/** One capture; statuses "ok", "no_target", "self", "unsupported", "suspend_failed"
    (the thread could not be interrupted within `handlerWaitMs`, or no longer exists) and
    "context_failed" (no usable stack pointer, or no frame). A sampler keeps the 50 ms
    default so that one thread that is slow to answer cannot hold up the others. */
RawStack capture (const std::shared_ptr<Target>& target, int handlerWaitMs = 50);

ResolvedFrame resolveFrame (ModuleCache& cache, std::uint64_t address, bool isReturnAddress);

/** "<module>+0x1a2b (<symbol>+0x40)", "<module>+0x1a2b" or "?0x1f40". */
juce::String frameText (const ResolvedFrame& frame);
/** "<module>!<symbol>", "<module>+0x1a2b" or "?0x1f40". */
juce::String frameKey (const ResolvedFrame& frame);

struct Guid
{
    std::uint32_t data1 = 0;
    std::uint16_t data2 = 0, data3 = 0;
    std::uint8_t data4[8] {};
};

/** A GUID and an age as one upper-case hexadecimal build id. */
juce::String buildIdText (const Guid& guid, std::uint32_t age);
/** The bytes of an ELF build-id note in upper-case hexadecimal. */
juce::String buildIdText (const std::uint8_t* bytes, std::size_t size);
/** The part after the last "/" or "\\". */
juce::String fileNameOf (const juce::String& path);

/** Whether an export at exportRva names the address at rva: at or before it, at most
    64 KiB before it, and not before the start of its function (functionStart < 0 when
    unknown). */
bool exportNamesAddress (std::int64_t exportRva, std::int64_t rva, std::int64_t functionStart);

/** The ELF build id of the loaded module based at base, or empty. */
juce::String buildIdOfModule (std::uint64_t base);

/** Relocates a stack copy: words and registers pointing into [from, from + size)
    are moved by (to - from). */
void relocateStackCopy (std::uint64_t* words, std::size_t wordCount, std::uint64_t from, std::uint64_t size, std::uint64_t to);

} // namespace ostrevane::profiling::stackcapture
