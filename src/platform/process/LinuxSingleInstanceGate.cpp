/*
 * Makes one process per user the primary instance and passes later starts' command lines to it.
 * claimOrForward runs claim once: it checks the folder, then tries the lock; the winner binds and
 * listens at once, while a loser connects, sends its command line and reports itself forwarded.
 * startListening later lends the listening socket to a Listener thread, which checks each message
 * and posts its text to the message thread. Both sides use non-blocking sockets with an absolute
 * deadline per exchange. Holding the lock is what entitles a process to remove or bind the socket
 * file.
 */
#include "platform/process/LinuxSingleInstanceGate.h"

#include "base/MonotonicClock.h"
#include "base/PathPolicy.h"

#include <juce_events/juce_events.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <limits>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace ostrevane::platform
{
namespace
{
    constexpr const char* lockFileName = "instance.lock";
    constexpr const char* socketFileName = "instance.sock";
    constexpr unsigned char acknowledgement = 0x06;
    // Longest pause between two connection attempts; with 7 ms left before the deadline the pause
    // is 7 ms instead.
    constexpr int connectRetryMs = 20;

    void log (const juce::String& text)
    {
        std::cout << "[Ostrevane][instance] " << text << std::endl;
    }

    /** Takes the error number before anything else can change it. */
    juce::String errnoText (int error, const juce::String& what)
    {
        return what + ": " + juce::String (std::strerror (error));
    }

    // Resetting to -1 makes a second call harmless, as when unavailable() has closed a descriptor
    // and the destructor closes it again; the number may by then belong to another file.
    void closeFd (int& fd) noexcept
    {
        if (fd >= 0)
            ::close (fd);

        fd = -1;
    }

    constexpr double noDeadline = std::numeric_limits<double>::infinity();

    /** Milliseconds left before the deadline, as poll() takes them (-1: no deadline). */
    int remainingMs (double deadlineMs) noexcept
    {
        if (deadlineMs == noDeadline)
            return -1;

        // Rounding up keeps a wait of 0.3 ms from becoming poll(0) and spinning until the
        // deadline: it waits 1 ms. The cap keeps the conversion to int in range.
        const auto left = deadlineMs - clock::nowMs();
        return left <= 0.0 ? 0 : (int) std::ceil (juce::jmin (left, 1.0e9));
    }

    /** Creates the folder if needed, then makes sure it is ours alone. Returns the
        problem, or an empty string when the folder can be trusted. */
    juce::String checkPrivateFolder (const juce::File& folder)
    {
        const auto path = folder.getFullPathName();

        if (path.isEmpty())
            return "no folder";

        // Creates the last path component only, so a missing parent is an error. EEXIST is
        // accepted here because the checks below judge an existing folder just as strictly as a
        // new one.
        if (::mkdir (path.toRawUTF8(), 0700) != 0 && errno != EEXIST)
        {
            const auto error = errno;
            return errnoText (error, "cannot create " + path);
        }

        struct stat info {};

        // lstat() describes the link itself; stat() would follow it and the symbolic link test
        // below could not succeed.
        if (::lstat (path.toRawUTF8(), &info) != 0)
        {
            const auto error = errno;
            return errnoText (error, "cannot inspect " + path);
        }

        if (S_ISLNK (info.st_mode))
            return path + " is a symbolic link";

        if (! S_ISDIR (info.st_mode))
            return path + " is not a directory";

        if (info.st_uid != ::geteuid())
            return path + " is owned by uid " + juce::String ((int) info.st_uid) + ", not by this user";

        // The mode must match exactly and is not repaired: an existing folder with mode 0755 is
        // refused, which makes the gate unavailable.
        if ((info.st_mode & 0777) != 0700)
            return path + juce::String::formatted (" has mode 0%03o instead of 0700", (unsigned) (info.st_mode & 0777));

        return {};
    }

    bool makeAddress (const juce::File& file, sockaddr_un& address) noexcept
    {
        const auto* path = file.getFullPathName().toRawUTF8();
        const auto length = std::strlen (path);

        address = {};
        address.sun_family = AF_UNIX;

        // The path must leave room for a terminating zero. With Linux's 108-byte sun_path, 107
        // bytes fit and 108 are refused rather than cut, since a cut path would name another
        // socket.
        if (length == 0 || length >= sizeof (address.sun_path))
            return false;

        std::memcpy (address.sun_path, path, length);
        return true;
    }

    enum class WaitResult { ready, timedOut, woken, failed };

    /** Waits until fd reports events, the deadline passes or wakeFd (if any) becomes readable. */
    WaitResult waitFor (int fd, short events, double deadlineMs, int wakeFd = -1) noexcept
    {
        for (;;)
        {
            std::array<pollfd, 2> fds { pollfd { fd, events, 0 }, pollfd { wakeFd, POLLIN, 0 } };
            // The remaining time is worked out again on each round, so interrupting signals cannot
            // extend the deadline.
            const auto result = ::poll (fds.data(), wakeFd >= 0 ? 2 : 1, remainingMs (deadlineMs));

            if (result < 0)
            {
                if (errno == EINTR)
                    continue;

                return WaitResult::failed;
            }

            // Checked before the socket, so a stop request wins when both are ready.
            if (wakeFd >= 0 && fds[1].revents != 0)
                return WaitResult::woken;

            if (result == 0)
                return WaitResult::timedOut;

            // An error or hang-up on fd also counts as ready; the caller's next recv(), send() or
            // accept4() then reports it.
            return WaitResult::ready;
        }
    }

    /** Reads exactly numBytes from a non-blocking socket before the deadline. */
    bool receiveAll (int fd, void* data, size_t numBytes, double deadlineMs, int wakeFd = -1) noexcept
    {
        auto* bytes = static_cast<char*> (data);

        // Tries the read first and waits only when nothing is there. With numBytes 0 it succeeds
        // at once, which is how an empty command line gets through.
        while (numBytes > 0)
        {
            const auto got = ::recv (fd, bytes, numBytes, 0);

            if (got > 0)
            {
                bytes += got;
                numBytes -= (size_t) got;
                continue;
            }

            // The peer closed its end before the full count arrived, so the message is incomplete.
            if (got == 0)
                return false;

            if (errno == EINTR)
                continue;

            if ((errno != EAGAIN && errno != EWOULDBLOCK)
                || waitFor (fd, POLLIN, deadlineMs, wakeFd) != WaitResult::ready)
                return false;
        }

        return true;
    }

    /** Writes exactly numBytes to a non-blocking socket before the deadline; a peer
        that has gone away gives false, never SIGPIPE. */
    bool sendAll (int fd, const void* data, size_t numBytes, double deadlineMs) noexcept
    {
        const auto* bytes = static_cast<const char*> (data);

        while (numBytes > 0)
        {
            const auto sent = ::send (fd, bytes, numBytes, MSG_NOSIGNAL);

            if (sent > 0)
            {
                bytes += sent;
                numBytes -= (size_t) sent;
                continue;
            }

            if (sent < 0 && errno == EINTR)
                continue;

            if (sent == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)
                || waitFor (fd, POLLOUT, deadlineMs) != WaitResult::ready)
                return false;
        }

        return true;
    }

    /** Sends the length-prefixed command line and waits for the acknowledgement. */
    bool sendCommandLine (int fd, const juce::String& commandLine, double deadlineMs)
    {
        // The narrowing is harmless because claim() has already turned away anything above
        // maxMessageBytes.
        const auto numBytes = (std::uint32_t) commandLine.getNumBytesAsUTF8();
        const auto prefix = juce::ByteOrder::swapIfLittleEndian (numBytes);

        unsigned char answer = 0;

        // The chain stops at the first failure, and all three steps share one deadline rather than
        // getting a full time limit each.
        return sendAll (fd, &prefix, sizeof (prefix), deadlineMs)
            && sendAll (fd, commandLine.toRawUTF8(), numBytes, deadlineMs)
            && receiveAll (fd, &answer, 1, deadlineMs)
            && answer == acknowledgement;
    }

    // heldElsewhere is the ordinary result for a later start and leads to forwarding; failed makes
    // the gate unavailable.
    enum class LockResult { locked, heldElsewhere, failed };

    LockResult lockExclusively (int fd) noexcept
    {
        for (;;)
        {
            if (::flock (fd, LOCK_EX | LOCK_NB) == 0)
                return LockResult::locked;

            if (errno == EWOULDBLOCK)
                return LockResult::heldElsewhere;

            if (errno != EINTR)
                return LockResult::failed;
        }
    }
}

//==============================================================================
class LinuxSingleInstanceGate::Listener final : public juce::Thread
{
public:
    using Callback = std::function<void (const juce::String&)>;

    // Borrows socketFd, which the gate closes after this object is gone. The callback sits in a
    // shared_ptr so that queued messages can hold weak references to it.
    Listener (int socketFd, int exchangeTimeoutMs, Callback onMessageThread)
        : juce::Thread ("InstanceListener"),
          listenFd (socketFd),
          timeoutMs (exchangeTimeoutMs),
          callback (std::make_shared<Callback> (std::move (onMessageThread)))
    {
    }

    ~Listener() override
    {
        stop();
        closeFd (wakeReadFd);
        closeFd (wakeWriteFd);
    }

    bool start()
    {
        std::array<int, 2> fds { -1, -1 };

        // The pipe must exist before the thread starts, since run() waits on its read end.
        // Non-blocking mode keeps the write in stop() from ever stalling.
        if (::pipe2 (fds.data(), O_CLOEXEC | O_NONBLOCK) != 0)
            return false;

        wakeReadFd = fds[0];
        wakeWriteFd = fds[1];
        return startThread();
    }

    void stop()
    {
        signalThreadShouldExit();
        // notify() ends a back-off in wait(100), while the byte written below ends a poll(). The
        // byte is never read, so the pipe stays readable and both an exchange in progress and the
        // accept loop after it see the request.
        notify();

        if (wakeWriteFd >= 0)
        {
            const char wake = 1;
            [[maybe_unused]] const auto written = ::write (wakeWriteFd, &wake, 1);
        }

        // The allowance exceeds timeoutMs because sending the acknowledgement does not watch the
        // wake pipe and may last until the exchange's deadline.
        stopThread (timeoutMs + 5000);

        // Messages already queued on the message thread find the callback gone.
        callback.reset();
    }

    void run() override
    {
        while (! threadShouldExit())
        {
            const auto waited = waitFor (listenFd, POLLIN, noDeadline, wakeReadFd);

            if (waited == WaitResult::woken)
                break;

            // Out of descriptors or memory and the like: back off instead of spinning.
            if (waited != WaitResult::ready)
            {
                wait (100);
                continue;
            }

            auto client = ::accept4 (listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);

            if (client < 0)
            {
                // These errors are passing conditions, such as a client that left between poll()
                // and accept4(), so the loop retries without a pause.
                if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED)
                    wait (100);

                continue;
            }

            serve (client);
            closeFd (client);
        }
    }

private:
    void serve (int client)
    {
        ucred peer {};
        socklen_t peerSize = sizeof (peer);

        // The kernel supplies these credentials for the connected peer; nothing in the message can
        // change them.
        if (::getsockopt (client, SOL_SOCKET, SO_PEERCRED, &peer, &peerSize) != 0 || peerSize != sizeof (peer))
        {
            log ("refused a connection whose sender cannot be identified");
            return;
        }

        if (peer.uid != ::geteuid())
        {
            log ("refused a connection from uid " + juce::String ((int) peer.uid));
            return;
        }

        // One deadline covers prefix, text and acknowledgement, so a client sending a byte at a
        // time cannot hold the listener longer.
        const auto deadlineMs = clock::nowMs() + timeoutMs;
        std::uint32_t prefix = 0;

        if (! receiveAll (client, &prefix, sizeof (prefix), deadlineMs, wakeReadFd))
            return;

        // The prefix is big-endian: a length of 300 arrives as the bytes 00 00 01 2C.
        const auto numBytes = juce::ByteOrder::swapIfLittleEndian (prefix);

        // Tested before allocating, so the peer's number cannot ask for more than 65537 bytes
        // below.
        if (numBytes > maxMessageBytes)
        {
            log ("refused a command line of " + juce::String ((juce::int64) numBytes) + " bytes");
            return;
        }

        juce::HeapBlock<char> text (numBytes + 1, true);

        if (! receiveAll (client, text.get(), numBytes, deadlineMs, wakeReadFd))
            return;

        if (std::memchr (text.get(), 0, numBytes) != nullptr
            || ! paths::isWellFormedUtf8 ({ text.get(), numBytes }))
        {
            log ("refused a command line that is not valid UTF-8 text");
            return;
        }

        // Delivered even if the sender has stopped waiting: the message is complete.
        sendAll (client, &acknowledgement, 1, deadlineMs);

        auto commandLine = juce::String::fromUTF8 (text.get(), (int) numBytes);
        // The lambda holds a weak reference because it may run after stop() has dropped the
        // callback; lock() then gives null and the text is discarded. While the callback runs, the
        // locked pointer keeps it alive.
        std::weak_ptr<Callback> target = callback;

        juce::MessageManager::callAsync ([target, commandLine]
        {
            if (auto alive = target.lock())
                if (*alive != nullptr)
                    (*alive) (commandLine);
        });
    }

    const int listenFd;
    const int timeoutMs;
    std::shared_ptr<Callback> callback;
    int wakeReadFd = -1, wakeWriteFd = -1;
};

//==============================================================================
LinuxSingleInstanceGate::LinuxSingleInstanceGate()
    : LinuxSingleInstanceGate (getDefaultFolder())
{
}

LinuxSingleInstanceGate::LinuxSingleInstanceGate (const juce::File& folderToUse, int exchangeTimeoutMs)
    : folder (folderToUse),
      timeoutMs (juce::jmax (0, exchangeTimeoutMs))
{
}

// The order matters. The listener thread ends before its socket is closed, and the socket file is
// removed while the lock is still held; with the lock released first, a new primary could bind and
// then lose its socket file to this unlink().
LinuxSingleInstanceGate::~LinuxSingleInstanceGate()
{
    listener.reset();

    if (listenFd >= 0)
    {
        closeFd (listenFd);
        // Only the lock holder ever binds, so the file is still ours to remove.
        ::unlink (folder.getChildFile (socketFileName).getFullPathName().toRawUTF8());
    }

    closeFd (lockFd);
}

juce::File LinuxSingleInstanceGate::getDefaultFolder()
{
    if (const auto* runtime = std::getenv ("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/')
    {
        struct stat info {};

        const auto text = paths::textFromBytes (runtime);

        // If any of these tests fails, the /tmp folder below is used, for example
        // /tmp/ostrevane-pro-1000 for user 1000. The user id in the name keeps users apart.
        if (text.has_value() && ::stat (runtime, &info) == 0 && S_ISDIR (info.st_mode) && info.st_uid == ::geteuid())
            return juce::File (*text).getChildFile ("ostrevane-pro");
    }

    return juce::File ("/tmp/ostrevane-pro-" + juce::String ((juce::int64) ::geteuid()));
}

juce::String LinuxSingleInstanceGate::getUnavailableReason() const
{
    return unavailableReason;
}

SingleInstanceGate::Role LinuxSingleInstanceGate::claimOrForward (const juce::String& commandLine)
{
    // The claim is made once per gate; later calls return the stored role and ignore their command
    // line.
    if (! claimed)
    {
        claimed = true;
        role = claim (commandLine);
    }

    return role;
}

SingleInstanceGate::Role LinuxSingleInstanceGate::unavailable (const juce::String& reason)
{
    // Closing lockFd also gives up a lock already taken, so a later start can try to become
    // primary.
    unavailableReason = reason;
    closeFd (listenFd);
    closeFd (lockFd);
    return Role::unavailable;
}

SingleInstanceGate::Role LinuxSingleInstanceGate::claim (const juce::String& commandLine)
{
    if (const auto problem = checkPrivateFolder (folder); problem.isNotEmpty())
        return unavailable (problem);

    const auto lockPath = folder.getChildFile (lockFileName).getFullPathName();
    // O_CLOEXEC matters for the lock: a flock belongs to the open file, so a started program that
    // inherited the descriptor would keep it locked after this process ends.
    lockFd = ::open (lockPath.toRawUTF8(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);

    if (lockFd < 0)
    {
        const auto error = errno;
        return unavailable (errnoText (error, "cannot open " + lockPath));
    }

    sockaddr_un address;

    if (! makeAddress (folder.getChildFile (socketFileName), address))
        return unavailable ("the socket path in " + folder.getFullPathName() + " is too long");

    // Limits the connection retries and the exchange together, not each attempt.
    const auto deadlineMs = clock::nowMs() + timeoutMs;

    for (;;)
    {
        const auto locked = lockExclusively (lockFd);

        if (locked == LockResult::failed)
        {
            const auto error = errno;
            return unavailable (errnoText (error, "cannot lock " + lockPath));
        }

        if (locked == LockResult::locked)
        {
            // Whatever socket file is there was left by an instance that no longer holds the lock.
            if (::unlink (address.sun_path) != 0 && errno != ENOENT)
            {
                const auto error = errno;
                return unavailable (errnoText (error, "cannot remove the stale socket"));
            }

            listenFd = ::socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);

            // Listening starts here, not in startListening(), so early senders can connect and
            // wait in the queue until the listener thread accepts them.
            if (listenFd < 0
                || ::bind (listenFd, reinterpret_cast<const sockaddr*> (&address), sizeof (address)) != 0
                || ::listen (listenFd, 16) != 0)
            {
                const auto error = errno;
                return unavailable (errnoText (error, "cannot listen on the instance socket"));
            }

            return Role::primary;
        }

        // Another instance holds the lock from here on: this one must not start a user
        // interface, whether or not the running one can be reached.
        if (commandLine.getNumBytesAsUTF8() > maxMessageBytes)
        {
            log ("command line too long to hand to the running instance ("
                 + juce::String ((juce::int64) commandLine.getNumBytesAsUTF8()) + " bytes)");
            break;
        }

        auto socketFd = ::socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);

        if (socketFd < 0)
        {
            const auto error = errno;
            log (errnoText (error, "cannot create a socket"));
            break;
        }

        if (::connect (socketFd, reinterpret_cast<const sockaddr*> (&address), sizeof (address)) == 0)
        {
            if (! sendCommandLine (socketFd, commandLine, deadlineMs))
                log ("the running instance did not acknowledge the command line");

            closeFd (socketFd);
            break;
        }

        const auto error = errno;
        closeFd (socketFd);

        // The holder may be between taking the lock and listening, or may just have
        // ended (then the lock is free on the next round).
        const auto worthRetrying = error == ENOENT || error == ECONNREFUSED || error == EAGAIN || error == EINTR;

        // Each retry goes back to the lock, so this start becomes primary if the holder has ended
        // meanwhile. Even with a time limit of 0, one connection is tried.
        if (! worthRetrying || remainingMs (deadlineMs) == 0)
        {
            log (errnoText (error, "cannot reach the running instance"));
            break;
        }

        ::usleep ((useconds_t) juce::jmin (connectRetryMs, remainingMs (deadlineMs)) * 1000);
    }

    // Reached from every break above, delivered or not; this process never got the lock, so
    // closing releases nothing.
    closeFd (lockFd);
    return Role::forwarded;
}

void LinuxSingleInstanceGate::startListening (std::function<void (const juce::String&)> onMessageThread)
{
    if (role != Role::primary || listener != nullptr)
        return;

    // The socket stays owned by the gate, and the same time limit applies to incoming exchanges.
    listener = std::make_unique<Listener> (listenFd, timeoutMs, std::move (onMessageThread));

    if (! listener->start())
    {
        log ("cannot start the listener; other starts' command lines will not arrive");
        // The role stays primary and the lock stays held, so later starts are still kept from
        // opening a second interface.
        listener.reset();
    }
}

} // namespace ostrevane::platform
