/*
 * Lets child processes crash, abort or exit in a chosen way, then checks from the parent what they
 * left on disk. Each ChildBody ties a name to a function; Crash::run() runs that name with a
 * scratch home, and the parent reads the files under the same home once the child has ended.
 * nextStartReport() then initialises a second DiagnosticManager on that folder, as the program's
 * next start would. Bodies use their own exit codes for failed set-up, so these can't pass for the
 * expected signal. The signal mapping test alone needs no child and calls describeFault()
 * directly.
 */
#include "base/PluginCodeMarker.h"
#include "diagnostics/DiagnosticManager.h"
#include "diagnostics/ReportWriter.h"
#include "base/ThreadNames.h"
#include "diagnostics/CrashCapture.h"
#include "diagnostics/PluginFaultCapture.h"
#include "support/ChildProcess.h"
#include "support/ScratchFolder.h"
#include "support/TestPlugins.h"
#include "te/Engine.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <unistd.h>
#include <cstdlib>
#include <stdexcept>
#include <sys/stat.h>
#include <thread>
#include <cstring>
#include <dlfcn.h>
#include "platform/crash/CrashHandlers.h"

namespace
{
    using ostrevane::diagnostics::DiagnosticManager;

    // Volatile twice: the pointer, so the compiler can't assume it is null, and the int it points
    // to, so the faulting access can't be dropped.
    volatile int* volatile nullAddress = nullptr;
    // Volatile, so the division by zero is left to run time instead of being worked out by the
    // compiler.
    volatile int zero = 0, seven = 7;

    // Read afresh at each level, so the compiler can't conclude that the recursion has no end.
    volatile bool keepRecursing = true;
    // Takes results that nothing else uses, so the calls that make them are not optimised away.
    volatile int sink = 0;

    [[gnu::noinline]] int divide (int a, int b) { return a / b; }

    // Uses up the stack. Each call holds at least 256 bytes, so a stack of 8 MiB (8,388,608 bytes)
    // is gone before depth 32,768. The addition after the inner call keeps it from becoming a tail
    // call, which would reuse one frame for ever.
    [[gnu::noinline]] int recurse (int depth)
    {
        // Volatile, so the padding really occupies the frame.
        volatile char pad[256];
        pad[0] = (char) depth;
        return keepRecursing ? recurse (depth + 1) + pad[0] : 0;
    }

    void startDiagnostics()
    {
        // The default folder, from HOME: the handlers are installed only without an override.
        DiagnosticManager::getInstance().initialise ({});
    }

    /** Ends a child whose diagnostics are running the way the program ends: without
        static destructors, which would pull objects from under the diagnostics' threads. */
    [[noreturn]] void endChild (int exitCode)
    {
        // _exit() does not flush stdio, so buffered output would be lost without this.
        std::fflush (nullptr);
        ::_exit (exitCode);
    }

    // Diagnostics must be running before the crash. The 0 is returned only if crash() comes back,
    // and then fails the parent's check for 128 plus the signal.
    int crashChild (void (*crash)())
    {
        startDiagnostics();
        crash();
        return 0;
    }

    const ostrevane::test::ChildBody segvRead  { "crash-segv-read",  [] { return crashChild ([] { [[maybe_unused]] int v = *nullAddress; }); } };
    const ostrevane::test::ChildBody segvWrite { "crash-segv-write", [] { return crashChild ([] { *nullAddress = 1; }); } };
    // Calls address 0, so the fault comes from fetching an instruction, not from reading or
    // writing data.
    const ostrevane::test::ChildBody exec      { "crash-exec",       [] { return crashChild ([] { reinterpret_cast<void (*)()> ((void*) nullAddress)(); }); } };
    const ostrevane::test::ChildBody divideByZero { "crash-div0",       [] { return crashChild ([] { sink = divide (seven, zero); }); } };
    // On x86 the trap is an undefined instruction, which raises SIGILL.
    const ostrevane::test::ChildBody illegal   { "crash-ill",        [] { return crashChild ([] { __builtin_trap(); }); } };
    const ostrevane::test::ChildBody overflow  { "crash-stack-overflow", [] { return crashChild ([] { recurse (0); }); } };
    // Nobody catches this, so std::terminate() aborts: the signal is SIGABRT, though the report is
    // expected to speak of a C++ exception.
    const ostrevane::test::ChildBody thrown    { "crash-cxx-throw",  [] { return crashChild ([] { throw std::runtime_error ("boom"); }); } };
    const ostrevane::test::ChildBody aborted   { "crash-abort",      [] { return crashChild ([] { std::abort(); }); } };
    // The C library notices the second free and aborts, so this ends like crash-abort. The
    // volatile pointer keeps the compiler from removing the malloc and free pairs.
    const ostrevane::test::ChildBody doubleFree { "crash-double-free", [] { return crashChild ([]
    {
        auto* volatile p = static_cast<char*> (std::malloc (64));
        std::free (p);
        std::free (p);
    }); } };

    // A handler can't run on a stack that is used up, and an alternate signal stack belongs to one
    // thread. So prepareThread() is called on the new thread itself, before it recurses.
    const ostrevane::test::ChildBody overflowOnThread { "crash-stack-overflow-thread", [] { return crashChild ([]
    {
        std::thread ([] { ostrevane::diagnostics::crashcapture::prepareThread(); recurse (0); }).join();
    }); } };

    // A thread of the program's own: named as it starts, nothing else prepared.
    const ostrevane::test::ChildBody overflowOnNamedThread { "crash-stack-overflow-named-thread", [] { return crashChild ([]
    {
        std::thread ([] { ostrevane::threads::setCurrentThreadName ("OV Test Worker"); recurse (0); }).join();
    }); } };

    // Threads nobody prepared by hand: JUCE's, and the standard library's (started from
    // inside libstdc++, so through another module's call to pthread_create).
    const ostrevane::test::ChildBody overflowOnJuceThread { "crash-stack-overflow-juce-thread", [] { return crashChild ([]
    {
        struct Deep final : juce::Thread
        {
            Deep() : juce::Thread ("OV Test Deep") {}
            void run() override { sink = recurse (0); }
        } deep;

        deep.startThread();
        // Waits without a time limit; the overflow is expected to end the whole process meanwhile.
        deep.waitForThreadToExit (-1);
    }); } };

    const ostrevane::test::ChildBody overflowOnPlainThread { "crash-stack-overflow-plain-thread", [] { return crashChild ([]
    {
        std::thread ([] { sink = recurse (0); }).join();
    }); } };

    // One scratch home, shared by a child and the checks on it. Make a new one for each child, so
    // that files left by an earlier case can't satisfy a later one.
    struct Crash
    {
        ostrevane::test::ScopedScratchHome home;

        // Has to match the default folder that startDiagnostics() derives from HOME in the child.
        juce::File diagnostics() const { return home.config.getChildFile ("Ostrevane Pro/Diagnostics"); }

        ostrevane::test::ChildResult run (const char* body)
        {
            // The environment sends the child to the scratch home; without it the child would
            // write to a different folder from the one read here.
            return ostrevane::test::runChild (body, 30000, home.environment());
        }

        /** The next start's verdict. */
        juce::var nextStartReport()
        {
            // An instance of its own instead of the singleton, so each case starts anew on the
            // folder its child left.
            DiagnosticManager next;
            next.initialise (diagnostics());
            const auto reports = next.getQueuedReports();
            // Exactly one report counts. With none or several the result is void, its incidentType
            // reads as an empty string, and the caller's comparison fails.
            return reports.size() == 1 ? reports[0] : juce::var();
        }
    };
}

TEST (CrashCapture, FaultsLeaveACrashTextWithTheMappedCode)
{
    // `header` is any telling piece of the crash text: the exception line for most rows, the kind
    // of access for the write and execute rows.
    struct Case { const char* body; int signal; const char* header; };

    for (auto c : { Case { "crash-segv-read",  SIGSEGV, "Exception: 0xC0000005 EXCEPTION_ACCESS_VIOLATION at " },
                    Case { "crash-segv-write", SIGSEGV, "(write to 0x0)" },
                    Case { "crash-exec",       SIGSEGV, "(execute at 0x0)" },
                    Case { "crash-div0",       SIGFPE,  "Exception: 0xC0000094 EXCEPTION_INT_DIVIDE_BY_ZERO at " },
                    Case { "crash-ill",        SIGILL,  "Exception: 0xC000001D EXCEPTION_ILLEGAL_INSTRUCTION at " },
                    Case { "crash-stack-overflow", SIGSEGV, "Exception: 0xC00000FD EXCEPTION_STACK_OVERFLOW at " },
                    Case { "crash-stack-overflow-thread", SIGSEGV, "Exception: 0xC00000FD EXCEPTION_STACK_OVERFLOW at " },
                    Case { "crash-stack-overflow-named-thread", SIGSEGV, "Exception: 0xC00000FD EXCEPTION_STACK_OVERFLOW at " },
                    Case { "crash-stack-overflow-juce-thread", SIGSEGV, "Exception: 0xC00000FD EXCEPTION_STACK_OVERFLOW at " },
                    Case { "crash-stack-overflow-plain-thread", SIGSEGV, "Exception: 0xC00000FD EXCEPTION_STACK_OVERFLOW at " },
                    Case { "crash-cxx-throw",  SIGABRT, "Exception: 0xE06D7363 C++ exception at " } })
    {
        Crash crash;
        const auto result = crash.run (c.body);
        ASSERT_TRUE (result.finished) << c.body;
        // A child ended by a signal shows as 128 plus its number: SIGSEGV is 11, so 139. A handler
        // that swallowed the signal or exited by itself would give another value.
        EXPECT_EQ (result.exitCode, 128 + c.signal) << c.body << ": the original signal ends the process";

        const auto file = crash.diagnostics().getChildFile ("native-crash.txt");
        const auto text = file.loadFileAsString();
        EXPECT_TRUE (text.startsWith ("Captured at: ")) << c.body;
        EXPECT_TRUE (text.contains ("\n\nException: 0x")) << c.body;
        EXPECT_TRUE (text.contains (c.header)) << c.body << "\n" << text;
        EXPECT_TRUE (text.contains ("\n0: ")) << c.body << ": at least one frame";

        // Zeroed first, so a failed stat() leaves mode 0 and the check below fails.
        struct stat info {};
        ::stat (file.getFullPathName().toRawUTF8(), &info);
        // The mask drops the file type bits; what remains must be read and write for the owner
        // alone.
        EXPECT_EQ (info.st_mode & 0777, 0600u) << c.body;

        if (juce::String (c.body) == "crash-segv-read")
        {
            EXPECT_TRUE (text.contains ("(read of 0x0)"));
        }

        const auto report = crash.nextStartReport();
        // The uncaught exception counts as a crash too, although it ends with SIGABRT; a plain
        // abort is reported as process_aborted, as the next test shows.
        EXPECT_EQ (report["incidentType"].toString(), "native_process_crash") << c.body;
    }
}

TEST (CrashCapture, AbortsLeaveATerminationRecord)
{
    for (auto* body : { "crash-abort", "crash-double-free" })
    {
        Crash crash;
        const auto result = crash.run (body);
        ASSERT_TRUE (result.finished) << body << ": ends, never hangs";
        EXPECT_EQ (result.exitCode, 128 + SIGABRT) << body;

        const auto text = crash.diagnostics().getChildFile ("termination-signal.txt").loadFileAsString();
        // The process raised the signal itself, and the record gives the sender as 0. The time
        // stamp varies, so the comparison stops before it.
        EXPECT_TRUE (text.startsWith ("signal=SIGABRT\nsignalNumber=6\nsenderPid=0\ncapturedAtUnixMs=")) << body << "\n" << text;
        EXPECT_TRUE (text.contains ("\n\n")) << body;

        const auto report = crash.nextStartReport();
        EXPECT_EQ (report["incidentType"].toString(), "process_aborted") << body;
    }
}

namespace
{
    const ostrevane::test::ChildBody exitWithoutCleanEnd { "diagnostics-exit", []
    {
        startDiagnostics();
        // std::exit() runs the exit handlers, which endChild() skips by using _exit().
        // recordCleanShutdown() has not been called, so this exit counts as abnormal.
        std::exit (3);
        return 0;
    }};
}

TEST (CrashCapture, AnExitWithoutACleanShutdownIsRecorded)
{
    Crash crash;
    const auto result = crash.run ("diagnostics-exit");
    ASSERT_TRUE (result.finished);
    EXPECT_EQ (result.exitCode, 3);

    // Read before nextStartReport(), which initialises another manager on this same folder.
    const auto record = juce::JSON::parse (crash.diagnostics().getChildFile ("current-run.json").loadFileAsString());
    EXPECT_TRUE (record.hasProperty ("exitCalledAt"));
    EXPECT_FALSE ((bool) record["cleanShutdown"]);
    const auto events = record["recentEvents"];
    // The exit must be the last event. Only its ending is compared, so whatever precedes the
    // message is left open.
    EXPECT_TRUE (events[events.size() - 1].toString().endsWith (" process exit() without a clean shutdown"));

    const auto report = crash.nextStartReport();
    EXPECT_EQ (report["incidentType"].toString(), "abnormal_process_exit");
    EXPECT_EQ (report["details"]["exitPath"].toString(), "exit_without_clean_shutdown");
}

namespace
{
    const ostrevane::test::ChildBody abortAfterCleanEnd { "crash-abort-after-clean-end", []
    {
        startDiagnostics();
        // Ends the diagnostics in the regular way first; the abort after it must then find their
        // handler gone.
        DiagnosticManager::getInstance().recordCleanShutdown();
        std::abort();
        return 0;
    }};

    const ostrevane::test::ChildBody secondQuitSignal { "quit-signal-twice", []
    {
        startDiagnostics();
        juce::ScopedJuceInitialiser_GUI messages;
        std::atomic<int> quits { 0 };
        ostrevane::platform::CrashHandlers::installQuitSignals ([&] { ++quits; });
        std::raise (SIGTERM);
        // Gives the message loop a short turn between the two signals, so the first can be handled
        // as a quit request.
        juce::MessageManager::getInstance()->runDispatchLoopUntil (1);
        std::raise (SIGTERM);   // the quit has begun: this one ends the process
        // Reached only if the second signal did not end the process; 5 differs from the expected
        // 143.
        return 5;
    }};

    // A fault inside a library that was recorded as a plug-in's module.
    const ostrevane::test::ChildBody faultInsideRecordedLibrary { "crash-in-plugin-library", []
    {
        startDiagnostics();
        const auto folder = DiagnosticManager::getInstance().getDiagnosticsFolder().getParentDirectory();
        ostrevane::diagnostics::installPluginFaultCapture (folder);
        // Finds the file of the library that holds strlen, so that the library can be recorded as
        // if it were a plug-in.
        Dl_info info {};
        ::dladdr ((void*) &std::strlen, &info);
        if (ostrevane::diagnostics::recordPluginModules (info.dli_fname, "key", "Library") == 0)
            return 91;
        // Volatile, so the compiler can't reason about the null argument and the fault happens
        // inside strlen.
        const char* volatile text = nullptr;
        sink = (int) std::strlen (text);
        return 0;
    }};
}

namespace
{
    // The fault record lies beside the Diagnostics folder, not in it; the tests read it from the
    // same parent folder.
    juce::File pluginStateFolder() { return DiagnosticManager::getInstance().getDiagnosticsFolder().getParentDirectory(); }

    /** Loads the fault test plug-in's shared object as a plug-in's code, records its
        modules as the host does after instantiating, and calls into it. */
    int callIntoFaultPluginLibrary (const char* function)
    {
        startDiagnostics();
        ostrevane::diagnostics::installPluginFaultCapture (pluginStateFolder());
        const auto bundle = ostrevane::test::faultPluginBundle();
        const auto library = bundle.getChildFile ("Contents/x86_64-linux/OstrevaneTestFault.so");
        // RTLD_NOW resolves the symbols while loading, so a missing one shows as exit code 90 and
        // not as a failure inside the call.
        auto* handle = ::dlopen (library.getFullPathName().toRawUTF8(), RTLD_NOW | RTLD_LOCAL);

        if (handle == nullptr)
            endChild (90);

        // Records under the bundle's path, although the file loaded lies deeper inside it. The
        // test expects that bundle path as the culprit's identifier. This comes after dlopen(),
        // when the modules are in the process.
        if (ostrevane::diagnostics::recordPluginModules (bundle.getFullPathName(), "key", "OstrevaneTestFault") == 0)
            endChild (91);

        auto* call = reinterpret_cast<int (*)()> (::dlsym (handle, function));

        if (call == nullptr)
            endChild (92);

        // Expected not to return. If it does, the child ends with 0 and the parent's check for 139
        // fails.
        sink = call();
        endChild (0);
    }

    const ostrevane::test::ChildBody faultInPluginCode { "crash-plugin-code", []
    {
        return callIntoFaultPluginLibrary ("ostrevaneTestFaultInPlugin");
    }};

    const ostrevane::test::ChildBody faultInLibcFromPlugin { "crash-plugin-calls-libc", []
    {
        return callIntoFaultPluginLibrary ("ostrevaneTestFaultInLibc");
    }};

    /** The fault plug-in hosted as the engine layer hosts it, its modules recorded by
        `recordModules` (false ends the child), then played with its fault switched on;
        with namesRunningPlugin each block runs as the insert's code does, named. */
    int playFaultPlugin (const std::function<bool (const juce::PluginDescription&)>& recordModules, bool namesRunningPlugin)
    {
        const juce::ScopedJuceInitialiser_GUI juceInit;
        startDiagnostics();
        ostrevane::diagnostics::installPluginFaultCapture (pluginStateFolder());

        te::Engine engine { nullptr, nullptr, nullptr };
        auto& plugins = engine.getPluginManager();
        const auto description = ostrevane::test::addKnownPlugin (plugins, ostrevane::test::faultPluginBundle());

        if (! description.has_value())
            endChild (93);

        juce::String error;
        auto instance = plugins.createPluginInstance (*description, 48000.0, 512, error);

        if (instance == nullptr)
            endChild (94);

        // Runs once the instance exists, so the plug-in's binary is loaded by the time its modules
        // are recorded.
        if (! recordModules (*description))
            endChild (91);

        instance->prepareToPlay (48000.0, 512);

        // The switch is found by its name. If no parameter is called "Fault", the blocks play
        // normally and the child ends with 95.
        for (auto* parameter : instance->getParameters())
            if (parameter->getName (32) == "Fault")
                parameter->setValue (1.0f);

        juce::AudioBuffer<float> buffer (2, 512);
        buffer.clear();
        juce::MidiBuffer midi;
        // Kept outside the loop because ScopedPluginCode gets a bare pointer into this string,
        // which must outlive each block.
        const auto running = description->fileOrIdentifier.toStdString();

        // Several blocks, so the fault need not strike in the first one after the parameter is
        // set.
        for (int block = 0; block < 4; ++block)
        {
            const ostrevane::ScopedPluginCode code (namesRunningPlugin ? running.c_str() : nullptr);
            instance->processBlock (buffer, midi);
        }

        endChild (95);
        return 95;
    }

    // Its modules recorded as the insert manager records them.
    const ostrevane::test::ChildBody faultInHostedPlugin { "crash-hosted-plugin", []
    {
        return playFaultPlugin ([] (const juce::PluginDescription& d)
        {
            return ostrevane::diagnostics::recordPluginModules (d.fileOrIdentifier, d.createIdentifierString(), d) > 0;
        }, false);
    }};

    // Its binary recorded for a second plug-in too, as a bundle of several plug-ins is.
    const ostrevane::test::ChildBody faultInABinaryOfTwo { "crash-plugin-sharing-its-binary", []
    {
        // Two identifiers now share one binary, so the module alone can't tell which plug-in
        // failed. The `true` names the running one around each block, and that must settle it.
        // Both recordings have to succeed, or the child ends with 91.
        return playFaultPlugin ([] (const juce::PluginDescription& d)
        {
            return ostrevane::diagnostics::recordPluginModulesAt ("urn:test:good-neighbour", "neighbour", "Good Neighbour",
                                                                  d.fileOrIdentifier) > 0
                && ostrevane::diagnostics::recordPluginModules (d.fileOrIdentifier, d.createIdentifierString(), d) > 0;
        }, true);
    }};
}

TEST (CrashCapture, AFaultInATestPluginIsAttributedAtTheNextStart)
{
    // A frameIndex of -1 means that the position is not checked, because it depends on the code
    // between processBlock and the fault.
    struct Case { const char* body; int frameIndex; };

    // In a binary that holds several plug-ins, only the one the thread was running is named.
    for (auto c : { Case { "crash-plugin-code", 0 },                    // the plug-in's own instruction
                    Case { "crash-plugin-calls-libc", 1 },              // inside libc: the plug-in is the next frame
                    Case { "crash-hosted-plugin", -1 },                 // somewhere in processBlock, under the VST3 wrapper
                    Case { "crash-plugin-sharing-its-binary", -1 } })   // the same, its binary recorded for another plug-in too
    {
        SCOPED_TRACE (c.body);
        Crash crash;
        const auto result = crash.run (c.body);
        EXPECT_EQ (result.exitCode, 128 + SIGSEGV) << result.output;

        const auto state = crash.diagnostics().getParentDirectory();
        const auto record = state.getChildFile ("plugin-fault-record.txt").loadFileAsString();
        // 3221225477 is 0xC0000005 in decimal, the access violation code that the crash text shows
        // in hex.
        EXPECT_TRUE (record.startsWith ("ostrevane-plugin-fault 1\nkind=exception\ncode=3221225477\nframe=0x")) << record;

        if (juce::String (c.body) == "crash-plugin-sharing-its-binary")
        {
            // The record itself must name the plug-in that was running, not the neighbour recorded
            // first.
            EXPECT_TRUE (record.contains ("\nplugin=" + ostrevane::test::faultPluginBundle().getFullPathName() + "\n")) << record;
        }

        const auto attribution = ostrevane::diagnostics::attributePreviousPluginFault (state);
        EXPECT_EQ (juce::String (ostrevane::diagnostics::pluginFaultCulpritName (attribution.culprit)), "plugin");

        if (c.frameIndex >= 0)
        {
            EXPECT_EQ (attribution.frameIndex, c.frameIndex);
        }

        // Asserts, because the lines below index the first culprit. For the shared binary it also
        // proves that the neighbour is not blamed.
        ASSERT_EQ (attribution.culprits.size(), 1u);
        EXPECT_EQ (attribution.culprits[0].identifier, ostrevane::test::faultPluginBundle().getFullPathName());
        EXPECT_EQ (attribution.culprits[0].format, "VST3");

        // The next start names it in the crash text too: the module is the plug-in's.
        EXPECT_TRUE (crash.diagnostics().getChildFile ("native-crash.txt").loadFileAsString()
                         .contains (c.frameIndex == 1 ? "OstrevaneTestFault" : " at OstrevaneTestFault+0x"));
    }
}

TEST (CrashCapture, ACleanShutdownPutsThePreviousAbortActionBack)
{
    Crash crash;
    const auto result = crash.run ("crash-abort-after-clean-end");
    EXPECT_EQ (result.exitCode, 128 + SIGABRT);
    // The process still dies of SIGABRT, but without a record: a handler left in place would have
    // written one.
    EXPECT_FALSE (crash.diagnostics().getChildFile ("termination-signal.txt").exists());
}

TEST (CrashCapture, ASecondQuitSignalLeavesItsRecordAndEndsTheProcess)
{
    Crash crash;
    const auto result = crash.run ("quit-signal-twice");
    // SIGTERM is 15, so 143 shows that the second signal ended the process, not the body's return.
    EXPECT_EQ (result.exitCode, 128 + SIGTERM) << result.output;
    EXPECT_TRUE (crash.diagnostics().getChildFile ("termination-signal.txt").loadFileAsString().startsWith ("signal=SIGTERM\nsignalNumber=15\n"));
}

TEST (CrashCapture, AFaultInsideARecordedLibraryNamesItAtTheNextStart)
{
    Crash crash;
    const auto result = crash.run ("crash-in-plugin-library");
    EXPECT_EQ (result.exitCode, 128 + SIGSEGV) << result.output;

    const auto state = crash.diagnostics().getParentDirectory();
    const auto record = state.getChildFile ("plugin-fault-record.txt").loadFileAsString();
    EXPECT_TRUE (record.startsWith ("ostrevane-plugin-fault 1\nkind=exception\ncode=3221225477\nframe=0x")) << record;

    const auto attribution = ostrevane::diagnostics::attributePreviousPluginFault (state);
    EXPECT_EQ (juce::String (ostrevane::diagnostics::pluginFaultCulpritName (attribution.culprit)), "plugin");
    // Frame 0 because strlen's own library was recorded, so the faulting instruction already lies
    // in a recorded module.
    EXPECT_EQ (attribution.frameIndex, 0);
}

namespace
{
    const ostrevane::test::ChildBody exitBehindAStuckJob { "exit-behind-stuck-writer", []
    {
        startDiagnostics();
        auto& manager = DiagnosticManager::getInstance();
        std::atomic<bool> started { false };
        // This job never returns and so holds the writer; the report queued after it can't be
        // reached.
        manager.runOnReportWriter ([&] { started = true; for (;;) ::pause(); });
        manager.enqueueReport ("never_written", {});

        // Without this wait the exit could come before the job has begun, and the writer would not
        // be stuck yet.
        while (! started.load())
            std::this_thread::yield();

        if (manager.reportWriter().waitFor (manager.reportWriter().submittedCount()))
            return 92;   // a stuck job cannot have finished

        std::exit (0);
        return 0;
    }};
}

TEST (CrashCapture, AnExitBehindAStuckWriterSaysWhatWasNotWritten)
{
    Crash crash;
    const auto result = crash.run ("exit-behind-stuck-writer");
    // A stuck writer must neither hold up the exit for good nor change its code.
    EXPECT_EQ (result.exitCode, 0) << result.output;
    EXPECT_TRUE (crash.diagnostics().getChildFile ("diagnostic.log").loadFileAsString()
                   .contains ("exit(): the report writer did not finish its job in time; reports it had not started are not written"));
    EXPECT_EQ (crash.diagnostics().getChildFile ("report-queue").getNumberOfChildFiles (juce::File::findFiles), 0);
}

// Feeds hand-made signal data to describeFault(), which also covers faults that are awkward to
// cause for real.
TEST (CrashCapture, SignalsMapToTheExceptionCodesTheNextStartKnows)
{
    ucontext_t context {};
    // Hands out the same context each time with new values, so a result is valid only until the
    // next call.
    const auto withError = [&] (long long err, std::uintptr_t sp) -> const ucontext_t*
    {
        // The processor's page fault code: 2 marks a write, 4 user mode, 16 an instruction fetch.
        // So 4 is a read, 6 (4 + 2) a write and 20 (16 + 4) an execute.
        context.uc_mcontext.gregs[REG_ERR] = err;
        context.uc_mcontext.gregs[REG_RSP] = (greg_t) sp;
        return &context;
    };

    struct Case { int signal, code; std::uintptr_t address; long long err; std::uintptr_t sp; std::uint32_t windowsCode; const char* name; const char* access; };

    // The second and fourth rows differ only in the address. 0x6fff000 lies 0x1000, or 4096 bytes,
    // below the stack pointer 0x7000000 and counts as a stack overflow; address 0 is far away and
    // stays an access violation. The floating-point division has no mapping and gives code 0 with
    // empty texts.
    for (auto c : { Case { SIGSEGV, SEGV_MAPERR, 0, 4, 0x7000000, 0xC0000005, "EXCEPTION_ACCESS_VIOLATION", "read of" },
                    Case { SIGSEGV, SEGV_MAPERR, 0, 6, 0x7000000, 0xC0000005, "EXCEPTION_ACCESS_VIOLATION", "write to" },
                    Case { SIGSEGV, SEGV_ACCERR, 0, 20, 0x7000000, 0xC0000005, "EXCEPTION_ACCESS_VIOLATION", "execute at" },
                    Case { SIGSEGV, SEGV_MAPERR, 0x6fff000, 6, 0x7000000, 0xC00000FD, "EXCEPTION_STACK_OVERFLOW", "" },
                    Case { SIGBUS, BUS_ADRALN, 1, 0, 0, 0x80000002, "EXCEPTION_DATATYPE_MISALIGNMENT", "" },
                    Case { SIGBUS, BUS_ADRERR, 1, 0, 0, 0xC0000006, "EXCEPTION_IN_PAGE_ERROR", "access to" },
                    Case { SIGILL, ILL_PRVOPC, 0, 0, 0, 0xC0000096, "EXCEPTION_PRIV_INSTRUCTION", "" },
                    Case { SIGILL, ILL_ILLOPN, 0, 0, 0, 0xC000001D, "EXCEPTION_ILLEGAL_INSTRUCTION", "" },
                    Case { SIGFPE, FPE_INTDIV, 0, 0, 0, 0xC0000094, "EXCEPTION_INT_DIVIDE_BY_ZERO", "" },
                    Case { SIGFPE, FPE_FLTDIV, 0, 0, 0, 0, "", "" },
                    Case { SIGTRAP, 0, 0, 0, 0, 0x80000003, "EXCEPTION_BREAKPOINT", "" } })
    {
        const auto fault = ostrevane::platform::CrashHandlers::describeFault (c.signal, c.code, c.address, withError (c.err, c.sp));
        EXPECT_EQ (fault.windowsCode, c.windowsCode) << c.signal << "/" << c.code;
        // Compares the characters, and a null pointer does not equal "", so an unmapped fault must
        // still give real, empty strings.
        EXPECT_STREQ (fault.name, c.name) << c.signal << "/" << c.code;
        EXPECT_STREQ (fault.accessKind, c.access) << c.signal << "/" << c.code;
    }
}

namespace
{
    // Counts how often the handler that was there before the diagnostics gets called. Atomic, as
    // it is changed inside a signal handler.
    std::atomic<int> previousAbortCalls { 0 };

    const ostrevane::test::ChildBody abortTwice { "abort-handler-twice", []
    {
        // Installed before startDiagnostics(), so the diagnostics find it as the previous action
        // to chain to. It returns, which lets the process survive raise() and go on to the second
        // signal.
        struct sigaction counting {};
        counting.sa_handler = [] (int) { ++previousAbortCalls; };
        sigemptyset (&counting.sa_mask);
        ::sigaction (SIGABRT, &counting, nullptr);

        startDiagnostics();
        const auto record = DiagnosticManager::getInstance().getDiagnosticsFolder().getChildFile ("termination-signal.txt");
        std::raise (SIGABRT);
        const bool writtenFirst = record.existsAsFile();
        // Removed between the signals, so a file found afterwards could only come from the second
        // one.
        record.deleteFile();
        std::raise (SIGABRT);
        // The exit code carries the count: 2 if both signals reached the earlier handler. It is 90
        // if the first signal left no record or the second wrote another.
        endChild (writtenFirst && ! record.exists() ? previousAbortCalls.load() : 90);
        return 90;
    }};
}

TEST (CrashCapture, TheAbortHandlerWritesOnceAndChainsEveryTime)
{
    Crash crash;
    EXPECT_EQ (crash.run ("abort-handler-twice").exitCode, 2);
}
