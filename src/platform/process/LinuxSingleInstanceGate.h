#pragma once

#include "platform/process/SingleInstanceGate.h"

#include <memory>

namespace ostrevane::platform
{

/** The single-instance gate for Linux, one per user.

    It works in a private folder: $XDG_RUNTIME_DIR/ostrevane-pro, or
    /tmp/ostrevane-pro-<uid> unless XDG_RUNTIME_DIR names an existing folder owned
    by this user (after su or sudo it may still name another user's). The folder is created
    with mode 0700 and must then be a real directory (not a symbolic link) owned by
    this user with no access for anyone else; otherwise the gate is unavailable.

    The instance that holds an exclusive flock on "instance.lock" in the folder is
    the primary one; it keeps the lock for the gate's lifetime and listens on the
    Unix stream socket "instance.sock" beside it (removing a stale socket first).
    If it cannot listen, it lets the lock go and the gate is unavailable.

    A later start connects to that socket and sends one message: the length of the
    command line in UTF-8 bytes as a 4-byte unsigned integer in network byte order
    (big-endian), then the bytes, no terminator. Command lines longer than
    maxMessageBytes are refused by both sides, never cut: a truncated command line
    could name a different file. The primary answers each accepted message with
    the byte 0x06 before handing the text on. The later start waits for that answer
    at most the time limit and is Role::forwarded whatever happens once it has
    found the lock taken: a running instance that does not answer must still not
    get a second user interface beside it.

    The listener accepts only peers running as the same user (SO_PEERCRED) and
    drops, without acknowledgement or delivery, messages that are too long, not
    valid UTF-8, contain a zero byte or do not arrive within the time limit.

    Destroy the gate on the message thread: once destroyed, no callback runs, even
    for messages already queued.
*/
class LinuxSingleInstanceGate final : public SingleInstanceGate
{
public:
    static constexpr std::uint32_t maxMessageBytes = 65536;
    static constexpr int defaultTimeoutMs = 2000;

    /** Uses the per-user default folder. */
    LinuxSingleInstanceGate();

    /** Uses the given folder (created if missing) and bounds each exchange with
        another instance, in either direction, to timeoutMs. */
    explicit LinuxSingleInstanceGate (const juce::File& folder, int timeoutMs = defaultTimeoutMs);

    ~LinuxSingleInstanceGate() override;

    Role claimOrForward (const juce::String& commandLine) override;
    void startListening (std::function<void (const juce::String&)> onMessageThread) override;

    /** Why claimOrForward() answered Role::unavailable (empty otherwise). */
    juce::String getUnavailableReason() const override;

    /** The folder the default constructor uses. */
    static juce::File getDefaultFolder();

private:
    class Listener;

    Role claim (const juce::String& commandLine);
    Role unavailable (const juce::String& reason);

    const juce::File folder;
    const int timeoutMs;
    bool claimed = false;
    Role role = Role::unavailable;
    juce::String unavailableReason;
    int lockFd = -1, listenFd = -1;
    std::unique_ptr<Listener> listener;

    JUCE_DECLARE_NON_COPYABLE (LinuxSingleInstanceGate)
};

} // namespace ostrevane::platform
