/*
 * Turns a fatal fault into two records on disk: a plug-in fault record of bare addresses and a
 * readable report with module and symbol names. installCrashHandlers must run first, since it
 * stores the report path and registers onCrash. When a fault arrives, onCrash flushes the trace,
 * walks the stack into a shared static array, writes the numeric record, then formats and writes
 * the report. Two atomic flags limit each record to one per process run.
 */
#include "diagnostics/CrashCapture.h"
#include "base/PluginCodeMarker.h"

#include "diagnostics/NativeTraceLog.h"
#include "diagnostics/PluginFaultCapture.h"
#include "platform/crash/CrashHandlers.h"

#include <atomic>
#include <cstring>
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

namespace ostrevane::diagnostics::crashcapture
{
namespace
{
    using platform::SignalSafeText;

    // Static storage, because at a crash the heap may be damaged or its lock held. An empty
    // crashPath means no report is written.
    char crashPath[1040] {};
    char crashText[24576] {};
    char faultText[4096] {};
    void* frames[64] {};
    std::atomic<bool> described { false }, pluginFaultFired { false };

    long long wallClockMs() noexcept
    {
        timespec now {};
        ::clock_gettime (CLOCK_REALTIME, &now);
        return (long long) now.tv_sec * 1000 + now.tv_nsec / 1000000;
    }

    /** The file name without folders and extension, as the module column shows it. */
    void addModuleName (SignalSafeText& text, const char* path) noexcept
    {
        if (path == nullptr || *path == 0)
        {
            text.add ("?");
            return;
        }

        const char* name = path;
        for (const char* p = path; *p != 0; ++p)
            if (*p == '/')
                name = p + 1;

        // The search starts one past the name's first character, so a leading dot is not taken for
        // an extension, and the last dot wins: /usr/lib/libfoo.1.so gives libfoo.1.
        const char* dot = nullptr;
        for (const char* p = name + 1; *p != 0; ++p)
            if (*p == '.')
                dot = p;

        char buffer[260] {};
        const auto length = dot != nullptr ? (std::size_t) (dot - name) : std::strlen (name);
        std::memcpy (buffer, name, std::min (length, sizeof (buffer) - 1));
        text.add (buffer);
    }

    void addFrameLine (SignalSafeText& text, int index, std::uintptr_t pc) noexcept
    {
        Dl_info info {};
        // Outer frames hold return addresses, which point just after the call. When the call is a
        // function's last instruction, that address may belong to the next function, so the lookup
        // uses pc - 1; the printed offsets still use pc.
        const bool found = ::dladdr ((void*) (index == 0 ? pc : pc - 1), &info) != 0;
        const auto base = found ? (std::uintptr_t) info.dli_fbase : 0;

        text.addDecimal (index);
        text.add (": ");
        addModuleName (text, found ? info.dli_fname : nullptr);
        text.add (": ");

        if (found && info.dli_sname != nullptr)
        {
            text.add (info.dli_sname);
            text.add ("+0x");
            text.addHex (pc - (std::uintptr_t) info.dli_saddr);
            text.add (" (");
            addModuleName (text, info.dli_fname);
            text.add ("+0x");
            text.addHex (pc - base);
            text.add (")\n");
            return;
        }

        // Without a symbol, the module and offset still locate the code, whatever address the
        // module was loaded at. With no module either, base is 0 and the line shows ? and the
        // absolute address.
        addModuleName (text, found ? info.dli_fname : nullptr);
        text.add ("+0x");
        text.addHex (pc - base);
        text.add ("\n");
    }

    /** Numbers only, through the descriptor opened when capture was armed. */
    void writePluginFaultRecord (const platform::FaultInfo& fault, void* const* stack, int count) noexcept
    {
        const int fd = pluginFaultRecordDescriptor();

        // The descriptor is tested first, so a fault before arming does not use up the one record.
        if (fd < 0 || pluginFaultFired.exchange (true))
            return;

        SignalSafeText text { faultText, sizeof (faultText) };
        text.add ("ostrevane-plugin-fault 1\nkind=exception\ncode=");
        text.addUnsigned (fault.windowsCode);
        text.add ("\nframe=0x");
        text.addHex (fault.pc);
        text.add ("\n");

        for (int i = 0; i < count && i < maxFaultFrames - 1; ++i)
        {
            text.add ("frame=0x");
            text.addHex ((std::uintptr_t) stack[i]);
            text.add ("\n");
        }

        // Which plug-in this thread was running, when it was in one: one line, bounded.
        if (const auto* running = ScopedPluginCode::runningOnThisThread(); running != nullptr && running[0] != 0)
        {
            char line[1024];
            size_t n = 0;

            for (; running[n] != 0 && running[n] != '\n' && running[n] != '\r' && n < sizeof (line) - 1; ++n)
                line[n] = running[n];

            line[n] = 0;
            text.add ("plugin=");
            text.add (line);
            text.add ("\n");
        }

        [[maybe_unused]] auto written = ::write (fd, text.data, text.length);
    }

    /** The frames below the handler: from the faulting instruction outward. */
    int frameStart (void* const* stack, int count, std::uintptr_t pc) noexcept
    {
        // The walk also captures the handler's own frames. Those up to and including pc are
        // skipped, because the callers write pc separately: with pc at slot 3 the answer is 4.
        for (int i = 0; i < count; ++i)
            if ((std::uintptr_t) stack[i] == pc)
                return i + 1;

        // The signal trampoline is the frame before the faulting one.
        return count > 2 ? 2 : count;
    }

    void onCrash (const platform::FaultInfo& fault)
    {
        if (auto* trace = NativeTraceLog::activeInstance())
            trace->flushFromSignal();

        const auto count = ::backtrace (frames, 64);
        const auto start = fault.pc != 0 ? frameStart (frames, count, fault.pc) : 0;
        // Written ahead of the report because it needs no symbol lookup, so it is already out if
        // the steps below fault in turn.
        writePluginFaultRecord (fault, frames + start, count - start);

        // A second fault, on another thread or inside this handler, returns here and leaves the
        // first report to stand.
        if (described.exchange (true) || crashPath[0] == 0)
            return;

        SignalSafeText text { crashText, sizeof (crashText) };
        text.add ("Captured at: ");
        text.addIsoTime (wallClockMs(), platform::crashUtcOffsetMinutes());
        text.add ("\n\nException: 0x");
        text.addHex (fault.windowsCode, 8, true);
        text.add (" ");
        text.add (fault.name);
        text.add (" at ");

        Dl_info info {};
        const bool found = fault.pc != 0 && ::dladdr ((void*) fault.pc, &info) != 0;
        addModuleName (text, found ? info.dli_fname : nullptr);
        text.add ("+0x");
        text.addHex (fault.pc - (found ? (std::uintptr_t) info.dli_fbase : 0));

        if (*fault.accessKind != 0)
        {
            text.add (" (");
            text.add (fault.accessKind);
            text.add (" 0x");
            text.addHex (fault.address);
            text.add (")");
        }

        text.add ("\n");
        int index = 0;

        if (fault.pc != 0)
            addFrameLine (text, index++, fault.pc);

        for (int i = start; i < count && index < 64; ++i)
            addFrameLine (text, index++, (std::uintptr_t) frames[i]);

        // Opened only once the text is complete, so a fault while formatting cannot leave an
        // earlier report truncated. A newly created file is readable and writable by its owner
        // alone.
        const int fd = ::open (crashPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);

        if (fd < 0)
            return;

        [[maybe_unused]] auto written = ::write (fd, text.data, text.length);
        ::close (fd);
    }
}

void installCrashHandlers (const juce::File& nativeCrashFile, const juce::File& terminationSignalFile)
{
    // The path has to be in place before the handlers are, as onCrash reads it. The array's last
    // byte stays zero, to terminate a long path.
    std::strncpy (crashPath, nativeCrashFile.getFullPathName().toRawUTF8(), sizeof (crashPath) - 1);
    platform::CrashHandlers::installFaultHandlers (onCrash);
    platform::CrashHandlers::installAbortHandler (terminationSignalFile.getFullPathName().toRawUTF8());

    // dladdr loads its symbol tables on first use: do that now, not in a handler.
    Dl_info info {};
    ::dladdr ((void*) &installCrashHandlers, &info);
}

void removeAbortHandler()   { platform::CrashHandlers::removeAbortHandler(); }
void prepareThread()        { platform::CrashHandlers::prepareThread(); }

} // namespace ostrevane::diagnostics::crashcapture
