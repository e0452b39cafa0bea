/*
 * Runs a single-instance gate against other starts of the program, all within one process and a
 * temporary folder. A first Gate claims the folder and listens; further Gates on the same folder
 * can forward a command line to it, while RawClient speaks the socket protocol itself to send what
 * a Gate would not. Listening follows claiming, and accepted text reaches received only through
 * the message thread. So a test sends, pumps until enough has come, and mostly calls
 * deliverAcknowledged before it compares, or an extra message could still be on its way.
 */
#include "platform/process/LinuxSingleInstanceGate.h"
#include "support/Waiting.h"

#include <juce_events/juce_events.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <future>
#include <optional>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace
{
using Gate = ostrevane::platform::LinuxSingleInstanceGate;
using Role = ostrevane::platform::SingleInstanceGate::Role;

sockaddr_un addressOf (const juce::File& file)
{
    // The zeroed address and the size limit keep the path zero-terminated; it must fit in
    // sun_path, so the temporary folder's path has to be short.
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    file.getFullPathName().copyToUTF8 (address.sun_path, sizeof (address.sun_path));
    return address;
}

// The four length bytes that go before each message, highest first: 258 becomes 0, 0, 1, 2.
std::string lengthPrefix (std::uint32_t numBytes)
{
    return { (char) (numBytes >> 24), (char) (numBytes >> 16), (char) (numBytes >> 8), (char) numBytes };
}

/** Talks to the listener directly, byte by byte, as a misbehaving start might. */
class RawClient
{
public:
    // Negative, so neither can be mistaken for an answer byte, which lies between 0 and 255.
    static constexpr int closed = -1, noAnswer = -2;

    /** Waits up to waitMs for each answer. */
    explicit RawClient (const juce::File& socketFile, int waitMs = ostrevane::test::generousTimeoutMs)
        : fd (::socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        const auto address = addressOf (socketFile);
        connected = fd >= 0 && ::connect (fd, reinterpret_cast<const sockaddr*> (&address), sizeof (address)) == 0;

        // Seconds and microseconds are kept apart because tv_usec must stay below a million: 1500
        // ms becomes 1 s and 500000 us.
        const timeval limit { waitMs / 1000, (waitMs % 1000) * 1000 };
        ::setsockopt (fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof (limit));
    }

    ~RawClient()   { ::close (fd); }

    void send (const std::string& bytes)
    {
        // MSG_NOSIGNAL turns a write to a connection the listener has closed into an error;
        // otherwise SIGPIPE would end the whole test run. The result does not matter here, as
        // awaitAnswer tells the outcome.
        [[maybe_unused]] const auto sent = ::send (fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }

    /** The byte the listener answered with, `closed` when it closed the connection, or
        `noAnswer` when it did neither within the wait. */
    int awaitAnswer()
    {
        unsigned char answer = 0;
        const auto n = ::recv (fd, &answer, 1, 0);

        if (n == 1)
            return answer;

        // A close with bytes still unread reaches this end as a reset.
        return n == 0 || errno == ECONNRESET ? closed : noAnswer;
    }

    bool connected = false;

private:
    const int fd;
};

class SingleInstanceGateTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        root = juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile ("ostrevane-gate", "");
        ASSERT_TRUE (root.createDirectory());
    }

    void TearDown() override
    {
        root.deleteRecursively();
    }

    juce::File folder() const        { return root.getChildFile ("gate"); }
    juce::File socketFile() const    { return folder().getChildFile ("instance.sock"); }

    /** A primary gate that collects what other starts send into received. */
    std::unique_ptr<Gate> listeningPrimary (int timeoutMs = Gate::defaultTimeoutMs)
    {
        auto gate = std::make_unique<Gate> (folder(), timeoutMs);
        // Not an ASSERT, which works only in a function returning void. The first start's own text
        // is not delivered to it: the tests find only later ones in received.
        EXPECT_EQ (gate->claimOrForward ("first start"), Role::primary) << gate->getUnavailableReason();
        gate->startListening ([this] (const juce::String& text) { received.add (text); });
        return gate;
    }

    // Plays a later start of the program: a short-lived gate that is gone again on return. The
    // role forwarded tells only that this start should end, not that its text was accepted; a
    // refused or unanswered one gives the same role.
    Role forwardFromSecondStart (const juce::String& commandLine, int timeoutMs = Gate::defaultTimeoutMs)
    {
        Gate second (folder(), timeoutMs);
        return second.claimOrForward (commandLine);
    }

    static bool pumpUntil (const std::function<bool()>& done)   { return ostrevane::test::pumpUntil (done); }

    /** Every command line acknowledged so far has been posted to the message thread:
        after this, `received` holds all it ever will. */
    static void deliverAcknowledged()   { ASSERT_TRUE (ostrevane::test::pumpMessagesPostedSoFar()); }

    void makePrivateFolder (const juce::File& dir) const
    {
        ASSERT_EQ (::mkdir (dir.getFullPathName().toRawUTF8(), 0700), 0);
    }

    // JUCE's message manager must exist before a gate posts to it. Declared first, it outlives the
    // other members.
    const juce::ScopedJuceInitialiser_GUI juceInitialiser;
    juce::File root;
    juce::StringArray received;
};

//==============================================================================
TEST_F (SingleInstanceGateTest, ForwardedCommandLinesArriveExactlyAndInOrder)
{
    const auto primary = listeningPrimary();

    // Quotes and spaces, text beyond ASCII, an empty line that must still count as a message, and
    // one of exactly the greatest length allowed.
    const juce::StringArray commandLines {
        "\"/home/user/My Sessions/Live Set.ovs\" --verbose",
        juce::String::fromUTF8 ("/home/us\xc3\xa9r/\xe3\x82\xbb\xe3\x83\x83\xe3\x82\xb7\xe3\x83\xa7\xe3\x83\xb3.ovs"),
        "",
        juce::String::repeatedString ("x", (int) Gate::maxMessageBytes),
    };

    for (auto& commandLine : commandLines)
        EXPECT_EQ (forwardFromSecondStart (commandLine), Role::forwarded);

    // Waits for at least this many; the exact count is checked after the last posted messages are
    // in, so a doubled one is found too.
    ASSERT_TRUE (pumpUntil ([&] { return received.size() >= commandLines.size(); }));
    deliverAcknowledged();

    ASSERT_EQ (received.size(), commandLines.size());
    for (int i = 0; i < commandLines.size(); ++i)
        EXPECT_TRUE (received[i] == commandLines[i]) << "message " << i;
}

TEST_F (SingleInstanceGateTest, TooLongCommandLineIsRefusedNotCut)
{
    const auto primary = listeningPrimary();

    EXPECT_EQ (forwardFromSecondStart (juce::String::repeatedString ("x", (int) Gate::maxMessageBytes + 1)), Role::forwarded);
    EXPECT_EQ (forwardFromSecondStart ("after"), Role::forwarded);

    ASSERT_TRUE (pumpUntil ([&] { return ! received.isEmpty(); }));
    deliverAcknowledged();
    EXPECT_EQ (received, juce::StringArray { "after" });
}

TEST_F (SingleInstanceGateTest, ListenerAcknowledgesOnlyWellFormedMessages)
{
    // The listener's own time-out is far longer than any client here waits for an
    // answer: a connection closed in time was closed without waiting for it.
    constexpr int longerThanAnyWait = ostrevane::test::generousTimeoutMs * 10;
    const auto primary = listeningPrimary (longerThanAnyWait);

    struct Case
    {
        const char* name;
        std::string bytes;
        int expectedAnswer;
    };

    const Case cases[] {
        { "well formed",                         lengthPrefix (5) + "hello",                      0x06 },
        // Closed at once: the announced body is never waited for.
        { "announced length over the limit",     lengthPrefix (Gate::maxMessageBytes + 1),        RawClient::closed },
        { "announced length near 4 GiB",         lengthPrefix (0xffffffffu),                      RawClient::closed },
        // Closed once the whole body is read.
        { "not UTF-8",                           lengthPrefix (2) + "\xff\xfe",                   RawClient::closed },
        { "zero byte inside",                    lengthPrefix (3) + std::string ("a\0b", 3),      RawClient::closed },
        { "still serving after all of the above", lengthPrefix (4) + "last",                      0x06 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        RawClient client (socketFile());
        ASSERT_TRUE (client.connected);

        client.send (c.bytes);
        EXPECT_EQ (client.awaitAnswer(), c.expectedAnswer);
    }

    ASSERT_TRUE (pumpUntil ([&] { return received.size() >= 2; }));
    deliverAcknowledged();
    EXPECT_EQ (received, (juce::StringArray { "hello", "last" }));
}

TEST_F (SingleInstanceGateTest, ListenerClosesAMessageThatStopsShortOnceItsTimeOutHasPassed)
{
    // Has to be shorter than the client's own wait, or the answer would be noAnswer instead of
    // closed.
    const auto primary = listeningPrimary (300);

    struct Case
    {
        const char* name;
        std::string bytes;
    };

    // The first announces 10 bytes and sends 3, the second sends 2 of the 4 prefix bytes. The
    // client keeps its end open, so only the time-out can tell the listener that no more will
    // come.
    const Case cases[] {
        { "body shorter than announced",         lengthPrefix (10) + "abc" },
        { "length prefix cut short",             std::string ("\0\0", 2) },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        RawClient client (socketFile());
        ASSERT_TRUE (client.connected);

        client.send (c.bytes);
        EXPECT_EQ (client.awaitAnswer(), RawClient::closed);
    }

    RawClient client (socketFile());
    client.send (lengthPrefix (4) + "last");
    EXPECT_EQ (client.awaitAnswer(), 0x06);

    ASSERT_TRUE (pumpUntil ([&] { return ! received.isEmpty(); }));
    deliverAcknowledged();
    EXPECT_EQ (received, juce::StringArray { "last" });
}

TEST_F (SingleInstanceGateTest, StaleSocketWithoutLockHolderIsReplacedByTheNextPrimary)
{
    makePrivateFolder (folder());

    {
        // Leaves what a killed primary would: bind creates the socket file and close does not
        // remove it. Connecting to it is refused, and a new bind to the same path fails while the
        // file is there, so the next primary has to clear it first.
        const auto address = addressOf (socketFile());
        const auto leftover = ::socket (AF_UNIX, SOCK_STREAM, 0);
        ASSERT_EQ (::bind (leftover, reinterpret_cast<const sockaddr*> (&address), sizeof (address)), 0);
        ::close (leftover);
        ASSERT_TRUE (socketFile().exists());
    }

    const auto primary = listeningPrimary();
    EXPECT_EQ (forwardFromSecondStart ("open this"), Role::forwarded);

    ASSERT_TRUE (pumpUntil ([&] { return ! received.isEmpty(); }));
    EXPECT_EQ (received, juce::StringArray { "open this" });
}

TEST_F (SingleInstanceGateTest, LockHeldButNobodyAnswersStillForwardsWithinTheTimeout)
{
    constexpr int timeoutMs = 300;
    makePrivateFolder (folder());

    // A lock holder that has no socket at all (it died between lock and listen, or
    // hangs there).
    const auto lockFd = ::open (folder().getChildFile ("instance.lock").getFullPathName().toRawUTF8(), O_RDWR | O_CREAT, 0600);
    // A flock lock belongs to the open file, not to the process, so it keeps out a gate in this
    // same process until the descriptor is closed.
    ASSERT_EQ (::flock (lockFd, LOCK_EX), 0);

    // It gives up (a second start must end), but not before its time-out has passed.
    const auto start = juce::Time::getMillisecondCounterHiRes();
    auto forwarding = std::async (std::launch::async, [this] { return forwardFromSecondStart ("lost", timeoutMs); });
    ASSERT_EQ (forwarding.wait_for (std::chrono::milliseconds (ostrevane::test::generousTimeoutMs)), std::future_status::ready);
    EXPECT_EQ (forwarding.get(), Role::forwarded);
    // 80 % of 300 ms is 240 ms, which leaves room for timers that end a little early.
    EXPECT_GE (juce::Time::getMillisecondCounterHiRes() - start, timeoutMs * 0.8);
    ::close (lockFd);
}

TEST_F (SingleInstanceGateTest, CommandLineSentBeforeThePrimaryListensArrivesOnceItDoes)
{
    constexpr int timeoutMs = 300;
    Gate primary (folder(), timeoutMs);
    ASSERT_EQ (primary.claimOrForward ({}), Role::primary);

    // The primary holds the lock but does not serve yet, so the second start gets no answer and
    // ends at its time-out. Its text must wait in the socket until listening begins.
    EXPECT_EQ (forwardFromSecondStart ("early", timeoutMs), Role::forwarded);

    primary.startListening ([this] (const juce::String& text) { received.add (text); });
    ASSERT_TRUE (pumpUntil ([&] { return ! received.isEmpty(); }));
    EXPECT_EQ (received, juce::StringArray { "early" });
}

TEST_F (SingleInstanceGateTest, NextStartBecomesPrimaryOnceThePreviousHasEnded)
{
    listeningPrimary().reset();
    EXPECT_FALSE (socketFile().exists());

    {
        Gate again (folder());
        EXPECT_EQ (again.claimOrForward ({}), Role::primary);
    }

    // The holder ends while the next start is (most likely) still trying to reach it;
    // the next start's time-out is long enough that when it ends makes no difference.
    const auto lockFd = ::open (folder().getChildFile ("instance.lock").getFullPathName().toRawUTF8(), O_RDWR);
    // The file was opened without O_CREAT, so this also relies on the earlier gates having left
    // the lock file behind.
    ASSERT_EQ (::flock (lockFd, LOCK_EX), 0);
    std::thread holderEnds ([lockFd] { std::this_thread::sleep_for (std::chrono::milliseconds (200)); ::close (lockFd); });

    Gate next (folder(), ostrevane::test::generousTimeoutMs);
    // The next start must keep trying the lock while it waits, as it comes free only after about
    // 200 ms. An EXPECT goes on to the join after a failure; destroying an unjoined thread would
    // end the process.
    EXPECT_EQ (next.claimOrForward ("mine"), Role::primary);
    holderEnds.join();
}

TEST_F (SingleInstanceGateTest, QueuedCommandLinesAreDroppedWhenTheGateIsDestroyed)
{
    auto primary = listeningPrimary();

    RawClient client (socketFile());
    ASSERT_TRUE (client.connected);
    client.send (lengthPrefix (6) + "queued");
    ASSERT_EQ (client.awaitAnswer(), 0x06);   // acknowledged, so already posted to the message thread

    // Destroyed before the message loop runs again, so the posted text is still undelivered;
    // pumping afterwards would run it, and it must find its gate gone.
    primary.reset();
    deliverAcknowledged();
    EXPECT_TRUE (received.isEmpty());
}

TEST_F (SingleInstanceGateTest, FolderThatIsNotPrivateMakesTheGateUnavailable)
{
    const auto privateTarget = root.getChildFile ("target");
    makePrivateFolder (privateTarget);

    struct Case
    {
        const char* name;
        std::function<juce::File()> prepare;
    };

    const Case cases[] {
        { "readable by others", [&]
          {
              // chmod sets 0755 exactly, while the mode given to mkdir is cut by the umask.
              const auto dir = root.getChildFile ("open");
              ::mkdir (dir.getFullPathName().toRawUTF8(), 0700);
              ::chmod (dir.getFullPathName().toRawUTF8(), 0755);
              return dir;
          } },
        { "symbolic link to a private folder", [&]
          {
              // The target itself would pass, so the link alone must be the cause of the refusal.
              const auto link = root.getChildFile ("link");
              ::symlink (privateTarget.getFullPathName().toRawUTF8(), link.getFullPathName().toRawUTF8());
              return link;
          } },
        { "regular file", [&]
          {
              const auto file = root.getChildFile ("file");
              file.replaceWithText ("x");
              return file;
          } },
        { "parent missing", [&] { return root.getChildFile ("missing").getChildFile ("gate"); } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        Gate gate (c.prepare());

        EXPECT_EQ (gate.claimOrForward ("x"), Role::unavailable);
        EXPECT_TRUE (gate.getUnavailableReason().isNotEmpty());
    }

    // The refusal must come before anything is created through the link.
    EXPECT_FALSE (privateTarget.getChildFile ("instance.lock").exists());
}

TEST_F (SingleInstanceGateTest, DefaultFolderUsesTheRuntimeFolderOnlyWhenItIsOurs)
{
    // getenv points into the environment, which setenv may change, so the value is copied before
    // the first change.
    const auto* saved = std::getenv ("XDG_RUNTIME_DIR");
    const std::optional<std::string> previous = saved != nullptr ? std::optional<std::string> (saved) : std::nullopt;
    const auto fallback = juce::File ("/tmp/ostrevane-pro-" + juce::String ((int) ::geteuid()));

    const auto ours = root.getChildFile ("runtime");
    makePrivateFolder (ours);

    struct Case { const char* name; std::optional<juce::String> runtime; juce::File expected; };
    std::vector<Case> cases {
        { "ours",     ours.getFullPathName(), ours.getChildFile ("ostrevane-pro") },
        { "unset",    std::nullopt,           fallback },
        { "relative", juce::String ("run/user/1000"), fallback },
        { "missing",  root.getChildFile ("nowhere").getFullPathName(), fallback },
    };

    // Giving a folder to another user needs root, so the case is left out for everyone else.
    if (::geteuid() == 0)
    {
        const auto someoneElses = root.getChildFile ("someone-else");
        makePrivateFolder (someoneElses);
        ASSERT_EQ (::chown (someoneElses.getFullPathName().toRawUTF8(), 65534, 65534), 0);
        cases.push_back ({ "another user's", someoneElses.getFullPathName(), fallback });
    }

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);

        if (c.runtime)
            ::setenv ("XDG_RUNTIME_DIR", c.runtime->toRawUTF8(), 1);
        else
            ::unsetenv ("XDG_RUNTIME_DIR");

        EXPECT_EQ (Gate::getDefaultFolder().getFullPathName(), c.expected.getFullPathName());
    }

    // The variable belongs to the whole process. The loop uses only EXPECT, so a failing case
    // still gets here and later tests find the old value.
    if (previous)
        ::setenv ("XDG_RUNTIME_DIR", previous->c_str(), 1);
    else
        ::unsetenv ("XDG_RUNTIME_DIR");
}

} // namespace
