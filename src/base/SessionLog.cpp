/*
 * Keeps one log file per process and installs it as JUCE's current logger. start() creates the
 * file, publishes the logger and its path under one mutex, and registers release() to run at exit.
 * release() detaches the logger from JUCE before deleting it, but leaves the path for filePath()
 * to return.
 */
#include "base/SessionLog.h"

#include <atomic>
#include <mutex>

namespace ostrevane::sessionlog
{
namespace
{
    /** JUCE's file logger opens with a banner of asterisks; ours opens with the welcome
        text itself on the first line. Each message is appended as one line. */
    class SessionFileLogger final : public juce::Logger
    {
    public:
        SessionFileLogger (const juce::File& f, const juce::String& welcome) : file (f)
        {
            if (file.create().wasOk())
                logMessage (welcome + "\r\nLog started: " + juce::Time::getCurrentTime().toString (true, true));
        }

        const juce::File& getFile() const noexcept { return file; }

        void logMessage (const juce::String& message) override
        {
            const juce::ScopedLock sl (writeLock);
            // The stream is opened for each message and appends to the existing file; closing it
            // at the end of the scope writes the line out.
            juce::FileOutputStream out (file, 256);
            out << message << "\r\n";
        }

    private:
        juce::File file;
        juce::CriticalSection writeLock;
    };

    std::mutex& lock()
    {
        static std::mutex m;
        return m;
    }

    std::unique_ptr<SessionFileLogger>& logger()
    {
        static std::unique_ptr<SessionFileLogger> instance;
        return instance;
    }

    juce::String& path()
    {
        static juce::String p;
        return p;
    }

    std::atomic<bool> started { false };
}

bool start (const juce::File& folder)
{
    // Set before anything can fail, so a failed first attempt also makes later calls return false.
    if (started.exchange (true))
        return false;

    if (! folder.createDirectory())
        return false;

    const auto name = "ostrevane_" + juce::Time::getCurrentTime().formatted ("%Y-%m-%d_%H-%M-%S");
    const auto file = folder.getChildFile (name + ".log").getNonexistentSibling();

    auto created = std::make_unique<SessionFileLogger> (file, "Ostrevane Pro session log");

    // The constructor cannot report a failed create(), so the file itself is looked for.
    if (! file.existsAsFile())
        return false;

    {
        const std::lock_guard guard (lock());
        logger() = std::move (created);
        path() = file.getFullPathName();
        juce::Logger::setCurrentLogger (logger().get());
    }

    // Registered after the statics above were first used: exit handlers and static destructors run
    // in reverse order, so release() still finds the mutex and the logger alive.
    std::atexit ([] { release(); });
    return true;
}

void release()
{
    // Declared outside the locked block so that the logger is destroyed after the mutex is
    // released.
    std::unique_ptr<SessionFileLogger> released;

    {
        const std::lock_guard guard (lock());

        if (logger() == nullptr)
            return;

        if (juce::Logger::getCurrentLogger() == logger().get())
            juce::Logger::setCurrentLogger (nullptr);

        released = std::move (logger());
    }
}

juce::String filePath()
{
    const std::lock_guard guard (lock());
    return path();
}

} // namespace ostrevane::sessionlog
