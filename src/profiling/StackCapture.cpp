/*
 * Copies the registers and stack of a running thread and unwinds the copy, then gives names to the
 * addresses found. capture fills the one shared Exchange, signals the target and waits on its
 * semaphore, while the token settles whether the handler or the time-out owns the request.
 * captureLock covers that whole exchange, since the buffer and semaphore serve one request at a
 * time. The resolving functions work later on plain addresses, keep what they learn in the
 * caller's ModuleCache and touch none of the capture state.
 */
#include "profiling/StackCapture.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <mutex>
#include <new>
#include <pthread.h>
#include <semaphore.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

namespace ostrevane::profiling::stackcapture
{
namespace
{
    //==============================================================================
    // The unwinder: libunwind's local interface, loaded at run time, so a machine
    // without it still runs (its captures answer "unsupported").
    using Word = std::uint64_t;
    // These layouts stand in for libunwind's own types, whose header is not included. The library
    // writes through pointers to them, so they must not become smaller or change field order.
    struct UnwCursor { Word opaque[127]; };
    struct UnwProcInfo { Word startIp, endIp, lsda, handler, gp, flags; int format, unwindInfoSize; void* unwindInfo; Word extra[4]; };
    constexpr int regIp = 16, regSp = 7, initSignalFrame = 1;

    struct Unwinder
    {
        int (*initLocal2) (UnwCursor*, ucontext_t*, int) = nullptr;
        int (*step) (UnwCursor*) = nullptr;
        int (*getReg) (UnwCursor*, int, Word*) = nullptr;
        int (*procInfoByIp) (void*, Word, UnwProcInfo*, void*) = nullptr;
        void** localAddressSpace = nullptr;

        // dlopen or dlsym leaves a pointer null when the library or a symbol is absent, so one
        // missing entry makes the whole interface unusable rather than partly working.
        bool usable() const noexcept { return initLocal2 && step && getReg && procInfoByIp && localAddressSpace; }

        static const Unwinder& get()
        {
            // A function-local static is initialised once even when threads race here. The library
            // handle is not closed, which keeps the function pointers valid for the rest of the
            // process.
            static const Unwinder unwinder = []
            {
                Unwinder u;
                if (auto* lib = ::dlopen ("libunwind.so.8", RTLD_NOW | RTLD_LOCAL))
                {
                    u.initLocal2 = reinterpret_cast<decltype (u.initLocal2)> (::dlsym (lib, "_ULx86_64_init_local2"));
                    u.step = reinterpret_cast<decltype (u.step)> (::dlsym (lib, "_ULx86_64_step"));
                    u.getReg = reinterpret_cast<decltype (u.getReg)> (::dlsym (lib, "_ULx86_64_get_reg"));
                    u.procInfoByIp = reinterpret_cast<decltype (u.procInfoByIp)> (::dlsym (lib, "_ULx86_64_get_proc_info_by_ip"));
                    // This symbol is a variable holding the address space handle, so the lookup
                    // yields a pointer to it, and callers dereference it at the time of use.
                    u.localAddressSpace = reinterpret_cast<void**> (::dlsym (lib, "_ULx86_64_local_addr_space"));
                }
                return u;
            }();
            return unwinder;
        }
    };

    //==============================================================================
    struct LinuxTarget final : Target
    {
        // Zero means no thread, and capture answers it with "no_target". The stack bound below is
        // the address just past the highest stack byte, because the stack grows downwards.
        pid_t tid = 0;
        std::uint64_t stackHigh = 0;
    };

    // Slack past the copy, so an unwinder step that reads just beyond the copied
    // stack reads our own zeroed memory.
    constexpr std::size_t slackBytes = 65536;

    /** What the signal handler writes; made once, before any capture, and only written
        by the handler that claimed the current token. */
    struct Exchange
    {
        // Zero means no request is open; a plain number is a request waiting for the handler, and
        // the same number with claimedBit set is one the handler has taken. Both sides change it
        // by compare-and-exchange, so exactly one of them wins.
        std::atomic<std::uint64_t> token { 0 };
        std::uint64_t stackHigh = 0;
        pid_t tid = 0;
        gregset_t registers {};
        std::size_t copied = 0;
        std::uint8_t* buffer = nullptr;
        sem_t done;
    };

    // Tokens count up from 1, which leaves the top bit free as the mark: token 3 becomes
    // 0x8000000000000003 once claimed. The time-out compares with the plain 3, so it fails after a
    // claim.
    constexpr std::uint64_t claimedBit = 1ull << 63;
    std::mutex captureLock;
    Exchange* exchange = nullptr;   // set once under captureLock
    bool setUpFailed = false;

    // SIGRTMIN is a run-time value in glibc, so the signal number is computed by a function
    // instead of being a constant.
    int captureSignal() { return SIGRTMIN + 5; }

    /** Copies the interrupted thread's live stack. Its bytes below the frames in use (red zones,
        dead frames) are read on purpose, so the copy is kept out of the address sanitizer's
        view, and it is a plain word loop because the sanitizer checks every memcpy. */
    __attribute__ ((no_sanitize_address)) void copyLiveStack (std::uint8_t* to, std::uint64_t from, std::size_t bytes) noexcept
    {
        // The stack pointer is word-aligned at a signal; words keep the copy near memcpy's speed.
        const bool aligned = ((from | (std::uint64_t) reinterpret_cast<std::uintptr_t> (to)) % sizeof (std::uint64_t)) == 0;
        // If either address is misaligned the word count is zero and the byte loop copies
        // everything. With aligned addresses and 20 bytes, two words are copied and the byte loop
        // handles offsets 16 to 19.
        const auto words = aligned ? bytes / sizeof (std::uint64_t) : 0;
        // Volatile reads have to be carried out one by one, so the compiler cannot turn this loop
        // back into a memcpy call.
        const auto* wordSource = reinterpret_cast<const volatile std::uint64_t*> (from);
        auto* wordTarget = reinterpret_cast<std::uint64_t*> (to);

        for (std::size_t i = 0; i < words; ++i)
            wordTarget[i] = wordSource[i];

        const auto* source = reinterpret_cast<const volatile std::uint8_t*> (from);

        for (auto i = words * sizeof (std::uint64_t); i < bytes; ++i)
            to[i] = source[i];
    }

    // Runs on the interrupted thread at an arbitrary point, perhaps inside malloc or with a lock
    // held, so it must not allocate or lock. It copies into memory made beforehand and uses
    // sem_post, which is allowed in a signal handler. errno is restored at the end because the
    // interrupted code may be about to read it.
    void onCaptureSignal (int, siginfo_t*, void* context)
    {
        const auto savedErrno = errno;
        // The handler is installed before exchange is set, so a signal arriving between the two
        // steps finds null here.
        auto* x = exchange;

        if (x != nullptr && x->tid == (pid_t) ::syscall (SYS_gettid))
        {
            auto expected = x->token.load();

            // A capture that already gave up has cleared the token: write nothing then.
            if (expected != 0 && (expected & claimedBit) == 0 && x->token.compare_exchange_strong (expected, expected | claimedBit))
            {
                const auto* uc = static_cast<const ucontext_t*> (context);
                std::memcpy (x->registers, uc->uc_mcontext.gregs, sizeof (gregset_t));
                const auto sp = (std::uint64_t) uc->uc_mcontext.gregs[REG_RSP];
                // The count stays 0 when the stack pointer is null or not below the known top, for
                // example on a different stack. The semaphore is still posted, so the capturing
                // thread wakes and reports "context_failed" instead of waiting.
                x->copied = 0;

                if (sp != 0 && sp < x->stackHigh)
                {
                    // A deeper stack is cut at stackCopyBytes counted from the stack pointer
                    // upwards, so the innermost frames are kept. With 1 MiB in use, the lower
                    // 524288 bytes are copied.
                    x->copied = (std::size_t) std::min<std::uint64_t> (x->stackHigh - sp, stackCopyBytes);
                    copyLiveStack (x->buffer, sp, x->copied);
                }

                ::sem_post (&x->done);
            }
        }

        errno = savedErrno;
    }

    /** The buffer and the handler, once per process; false when either failed. */
    bool prepareLocked()
    {
        // The caller must hold captureLock. A failed set-up is remembered, so later captures
        // answer at once without trying again.
        if (exchange != nullptr || setUpFailed)
            return exchange != nullptr;

        auto* x = new (std::nothrow) Exchange();
        auto* buffer = x != nullptr ? new (std::nothrow) std::uint8_t[stackCopyBytes + slackBytes]() : nullptr;

        struct sigaction action {};
        action.sa_sigaction = &onCaptureSignal;
        // SA_SIGINFO passes the context from which the registers are read. SA_ONSTACK uses the
        // thread's alternate signal stack if it has one, so the handler needs no room on a nearly
        // full stack.
        action.sa_flags = SA_SIGINFO | SA_RESTART | SA_ONSTACK;
        sigemptyset (&action.sa_mask);

        // The order matters: a non-null buffer implies a non-null x, so sem_init is reached only
        // when x can be dereferenced.
        if (buffer == nullptr || ::sem_init (&x->done, 0, 0) != 0 || ::sigaction (captureSignal(), &action, nullptr) != 0)
        {
            delete[] buffer;
            delete x;
            setUpFailed = true;
            return false;
        }

        x->buffer = buffer;
        // Published last, when the buffer is in place. The object is kept from then on, because
        // the handler stays installed and may still run for a late signal.
        exchange = x;
        return true;
    }

    double microsecondsSince (std::chrono::steady_clock::time_point t0)
    {
        return (double) std::chrono::duration_cast<std::chrono::nanoseconds> (std::chrono::steady_clock::now() - t0).count() / 1000.0;
    }

    /** Waits for the handler's post at most 50 ms; on a time-out withdraws the request,
        unless the handler has already claimed it (then its copy is finishing). */
    bool awaitHandler (Exchange& x, std::uint64_t token, int waitMs)
    {
        // The deadline is absolute, so a wait restarted after EINTR does not grow longer.
        // Nanoseconds must stay below one second: with 900000000 on the clock and waitMs 1250, the
        // sum 1150000000 is carried into one more second and 150000000.
        timespec deadline {};
        ::clock_gettime (CLOCK_MONOTONIC, &deadline);
        deadline.tv_sec += waitMs / 1000;
        deadline.tv_nsec += (long) (waitMs % 1000) * 1000000;
        deadline.tv_sec += deadline.tv_nsec / 1000000000;
        deadline.tv_nsec %= 1000000000;

        for (;;)
        {
            if (::sem_clockwait (&x.done, CLOCK_MONOTONIC, &deadline) == 0)
                return true;

            if (errno == EINTR)
                continue;

            auto expected = token;
            if (x.token.compare_exchange_strong (expected, 0))
                return false;

            // The handler won the race, so its post is certain to come and must be consumed here.
            // A post left over would end the next capture's wait before its copy was made.
            while (::sem_wait (&x.done) != 0 && errno == EINTR) {}
            return true;
        }
    }

    // Unwinds from registers that already point into the copy and stores addresses innermost
    // first. The range from low to high is the copied part of the buffer, and a result of 0 means
    // not even the first address could be read.
    int walk (RawStack& raw, const gregset_t& registers, std::uint64_t low, std::uint64_t high)
    {
        const auto& unwinder = Unwinder::get();
        ucontext_t uc {};
        std::memcpy (uc.uc_mcontext.gregs, registers, sizeof (gregset_t));

        UnwCursor cursor {};
        // The signal-frame flag tells libunwind that the first address is the interrupted
        // instruction itself and not a return address, which it would look up one byte earlier.
        if (unwinder.initLocal2 (&cursor, &uc, initSignalFrame) < 0)
            return 0;

        int count = 0;

        while (count < maxFrames)
        {
            Word ip = 0, sp = 0;
            if (unwinder.getReg (&cursor, regIp, &ip) < 0 || ip == 0)
                break;

            raw.frames[(size_t) count++] = ip;

            if (unwinder.step (&cursor) <= 0)
                break;

            // The walk ends where unwinding would leave the copy.
            if (unwinder.getReg (&cursor, regSp, &sp) < 0 || sp < low || sp >= high)
                break;
        }

        return count;
    }

    //==============================================================================
    struct NoteSearch
    {
        std::uint64_t base = 0;
        juce::String buildId;
    };

    // Called by dl_iterate_phdr for one module at a time; returning 0 moves on to the next and 1
    // ends the search. A non-PIE executable has dlpi_addr 0, so a segment at 0x400000 is what
    // matches base 0x400000.
    int findBuildId (dl_phdr_info* info, size_t, void* data)
    {
        auto& search = *static_cast<NoteSearch*> (data);
        if ((std::uint64_t) info->dlpi_addr != search.base)
        {
            // For a non-PIE executable the base is where its first segment lies.
            bool holdsBase = false;
            for (int i = 0; i < info->dlpi_phnum; ++i)
                if (info->dlpi_phdr[i].p_type == PT_LOAD && info->dlpi_addr + info->dlpi_phdr[i].p_vaddr == search.base)
                    holdsBase = true;
            if (! holdsBase)
                return 0;
        }

        for (int i = 0; i < info->dlpi_phnum; ++i)
        {
            const auto& header = info->dlpi_phdr[i];
            if (header.p_type != PT_NOTE)
                continue;

            auto* p = reinterpret_cast<const std::uint8_t*> (info->dlpi_addr + header.p_vaddr);
            auto* end = p + header.p_memsz;

            while (p + sizeof (ElfW (Nhdr)) <= end)
            {
                const auto* note = reinterpret_cast<const ElfW (Nhdr)*> (p);
                const auto* name = p + sizeof (ElfW (Nhdr));
                // Name and descriptor are padded to four bytes, so a name of 5 bytes takes 8 and a
                // descriptor of 20 stays 20. The sizes as stored are not padded.
                const auto* desc = name + ((note->n_namesz + 3) & ~3u);

                if (desc + note->n_descsz > end)
                    break;

                if (note->n_type == NT_GNU_BUILD_ID && note->n_namesz == 4 && std::memcmp (name, "GNU", 4) == 0)
                {
                    search.buildId = buildIdText (desc, note->n_descsz);
                    return 1;
                }

                p = desc + ((note->n_descsz + 3) & ~3u);
            }
        }

        // The right module was found but carries no build id, so the search ends and the text
        // stays empty.
        return 1;
    }

    juce::String hex (std::uint64_t value)
    {
        return "0x" + juce::String::toHexString ((juce::int64) value);
    }

    juce::String ownExecutableName()
    {
        char path[4096];
        // readlink does not terminate the text, so its result is passed on as the length.
        const auto n = ::readlink ("/proc/self/exe", path, sizeof (path) - 1);
        return n > 0 ? fileNameOf (juce::String::fromUTF8 (path, (int) n)) : juce::String();
    }
}

//==============================================================================
std::shared_ptr<Target> makeCurrentThreadTarget()
{
    pthread_attr_t attributes;
    if (::pthread_getattr_np (::pthread_self(), &attributes) != 0)
        return {};

    void* address = nullptr;
    size_t size = 0;
    ::pthread_attr_getstack (&attributes, &address, &size);
    ::pthread_attr_destroy (&attributes);

    // pthread_attr_getstack gives the lowest address, so adding the size yields the top: 0x10000
    // with size 0x8000 gives 0x18000.
    return makeThreadTarget ((int) ::syscall (SYS_gettid), (std::uint64_t) address + size);
}

std::shared_ptr<Target> makeThreadTarget (int threadId, std::uint64_t stackTop)
{
    auto target = std::make_shared<LinuxTarget>();
    target->tid = (pid_t) threadId;
    target->stackHigh = stackTop;
    return target;
}

RawStack capture (const std::shared_ptr<Target>& target, int handlerWaitMs)
{
    RawStack raw;
    // A null target also gives a null cast here, so it ends as "no_target".
    const auto* thread = dynamic_cast<const LinuxTarget*> (target.get());

    if (thread == nullptr || thread->tid == 0)
    {
        raw.status = "no_target";
        return raw;
    }

    if (thread->tid == (pid_t) ::syscall (SYS_gettid))
    {
        raw.status = "self";
        return raw;
    }

    const std::lock_guard serialised (captureLock);

    if (! prepareLocked() || ! Unwinder::get().usable())
    {
        raw.status = "unsupported";
        return raw;
    }

    static std::uint64_t nextToken = 0;
    const auto token = ++nextToken;
    auto& x = *exchange;
    x.tid = thread->tid;
    x.stackHigh = thread->stackHigh;
    x.copied = 0;
    // The token is stored after the other fields, so a handler that sees the new token also sees
    // the stack bound that belongs to it.
    x.token.store (token);

    const auto t0 = std::chrono::steady_clock::now();

    // tgkill fails at once if the thread is gone, and then there is no wait. Clearing the token on
    // this path makes a signal that is delivered later write nothing.
    if (::syscall (SYS_tgkill, ::getpid(), thread->tid, captureSignal()) != 0 || ! awaitHandler (x, token, handlerWaitMs))
    {
        x.token.store (0);
        raw.status = "suspend_failed";
        return raw;
    }

    // Measured from before the signal is sent until this thread wakes, so it includes delivery and
    // wake-up as well as the copy.
    raw.stoppedUs = microsecondsSince (t0);
    x.token.store (0);

    const auto sp = (std::uint64_t) x.registers[REG_RSP];
    if (x.copied == 0)
    {
        raw.status = "context_failed";
        return raw;
    }

    const auto copyBase = (std::uint64_t) x.buffer;
    relocateStackCopy (reinterpret_cast<std::uint64_t*> (x.buffer), x.copied / 8, sp, x.copied, copyBase);

    gregset_t registers;
    std::memcpy (registers, x.registers, sizeof (gregset_t));
    // The stack pointer itself becomes copyBase. REG_RIP is left out because it points to code,
    // which is not copied.
    for (auto r : { REG_RAX, REG_RBX, REG_RCX, REG_RDX, REG_RSI, REG_RDI, REG_RBP, REG_RSP,
                    REG_R8, REG_R9, REG_R10, REG_R11, REG_R12, REG_R13, REG_R14, REG_R15 })
        relocateStackCopy (reinterpret_cast<std::uint64_t*> (&registers[r]), 1, sp, x.copied, copyBase);

    raw.count = walk (raw, registers, copyBase, copyBase + x.copied);
    raw.status = raw.count > 0 ? "ok" : "context_failed";
    return raw;
}

void relocateStackCopy (std::uint64_t* words, std::size_t wordCount, std::uint64_t from, std::uint64_t size, std::uint64_t to)
{
    // Subtracting before comparing avoids an overflow of from + size. With from 0x7000, size 0x100
    // and to 0x2000, the word 0x7010 becomes 0x2010 while 0x7100 stays. A plain integer that falls
    // in the range is moved as well.
    for (std::size_t i = 0; i < wordCount; ++i)
        if (words[i] >= from && words[i] - from < size)
            words[i] = words[i] - from + to;
}

//==============================================================================
bool exportNamesAddress (std::int64_t exportRva, std::int64_t rva, std::int64_t functionStart)
{
    // With an export at 0x1000 and an address at 0x1040, a function start of 0x1020 rejects the
    // name, since the export belongs to earlier code. An unknown start accepts it.
    return exportRva <= rva && rva - exportRva <= 65536 && (functionStart < 0 || exportRva >= functionStart);
}

static ResolvedFrame resolveUncached (ModuleCache& cache, std::uint64_t address, bool isReturnAddress);

juce::String buildIdOfModule (std::uint64_t base)
{
    NoteSearch search;
    search.base = base;
    ::dl_iterate_phdr (&findBuildId, &search);
    return search.buildId;
}

ResolvedFrame resolveFrame (ModuleCache& cache, std::uint64_t address, bool isReturnAddress)
{
    const auto key = std::make_pair (address, isReturnAddress);

    if (auto known = cache.byAddress.find (key); known != cache.byAddress.end())
        return known->second;

    // Modules stay loaded while the program runs, so an address resolves the same way.
    return cache.byAddress[key] = resolveUncached (cache, address, isReturnAddress);
}

static ResolvedFrame resolveUncached (ModuleCache& cache, std::uint64_t address, bool isReturnAddress)
{
    ResolvedFrame frame;
    frame.address = address;
    // A return address points after its call, which may already be the next function if the call
    // came last. For a return address 0x1020 the lookup uses 0x101f, while the reported offsets
    // still use 0x1020.
    const auto lookup = isReturnAddress && address != 0 ? address - 1 : address;

    AddressInfo info;
    if (lookup == 0 || ! cache.loaded.lookup (lookup, info) || info.moduleStart == 0)
        return frame;

    const auto base = info.moduleStart;
    auto known = cache.byBase.find (base);

    // The build id is read once per module base. The copy by name is keyed by file name alone, so
    // a later module with the same name replaces the earlier entry.
    if (known == cache.byBase.end())
    {
        ModuleIdentity identity;
        identity.name = ! info.modulePath.empty() ? fileNameOf (juce::String (info.modulePath)) : ownExecutableName();
        identity.buildId = buildIdOfModule (base);
        known = cache.byBase.emplace (base, identity).first;
        cache.byName[identity.name] = identity;
    }

    frame.module = known->second.name;
    frame.moduleOffset = address - base;

    if (! info.symbol.empty())
    {
        const auto rva = (std::int64_t) (lookup - base);
        const auto exportRva = (std::int64_t) (info.symbolAddress - base);
        std::int64_t functionStart = -1;

        const auto& unwinder = Unwinder::get();
        UnwProcInfo procInfo {};
        if (unwinder.usable() && unwinder.procInfoByIp (*unwinder.localAddressSpace, lookup, &procInfo, nullptr) == 0 && procInfo.startIp != 0)
            functionStart = (std::int64_t) (procInfo.startIp - base);

        if (exportNamesAddress (exportRva, rva, functionStart))
        {
            frame.symbol = juce::String (info.symbol);
            frame.symbolOffset = address - base - (std::uint64_t) exportRva;
        }
    }

    return frame;
}

juce::String frameText (const ResolvedFrame& frame)
{
    if (frame.module.isEmpty())
        return "?" + hex (frame.address);

    auto text = frame.module + "+" + hex (frame.moduleOffset);
    if (frame.symbol.isNotEmpty())
        text << " (" << frame.symbol << "+" << hex (frame.symbolOffset) << ")";
    return text;
}

// With a symbol the offset is left out, so samples taken at different instructions of one function
// share a key and are counted together.
juce::String frameKey (const ResolvedFrame& frame)
{
    if (frame.module.isEmpty())
        return "?" + hex (frame.address);

    return frame.symbol.isNotEmpty() ? frame.module + "!" + frame.symbol : frame.module + "+" + hex (frame.moduleOffset);
}

// The GUID fields are padded to fixed widths and the age is not: data1 0x1A2B gives 00001A2B, and
// age 1 adds a single 1 after the 32 digits.
juce::String buildIdText (const Guid& guid, std::uint32_t age)
{
    juce::String text = juce::String::toHexString ((juce::int64) guid.data1).paddedLeft ('0', 8)
                      + juce::String::toHexString ((juce::int64) guid.data2).paddedLeft ('0', 4)
                      + juce::String::toHexString ((juce::int64) guid.data3).paddedLeft ('0', 4);

    for (auto byte : guid.data4)
        text << juce::String::toHexString ((juce::int64) byte).paddedLeft ('0', 2);

    return (text + juce::String::toHexString ((juce::int64) age)).toUpperCase();
}

juce::String buildIdText (const std::uint8_t* bytes, std::size_t size)
{
    // Group size 0 leaves out the spaces that JUCE would otherwise put between bytes.
    return juce::String::toHexString (bytes, (int) size, 0).toUpperCase();
}

juce::String fileNameOf (const juce::String& path)
{
    // A missing separator gives -1, so the larger index is the last separator of either kind. For
    // "/usr/lib/libc.so.6" the cut is 8 and the result "libc.so.6"; a path ending in a separator
    // gives an empty name.
    const auto cut = juce::jmax (path.lastIndexOfChar ('/'), path.lastIndexOfChar ('\\'));
    return cut >= 0 ? path.substring (cut + 1) : path;
}

} // namespace ostrevane::profiling::stackcapture
