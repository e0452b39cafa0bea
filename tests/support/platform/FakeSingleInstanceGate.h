#pragma once

#include "platform/process/SingleInstanceGate.h"

namespace ostrevane::test
{

/** A single-instance gate that answers a chosen role and lets a test play the part
    of another start: deliver() hands a command line to the listening callback at
    once, on the calling thread (call it on the message thread, as the real gate does).
*/
class FakeSingleInstanceGate final : public platform::SingleInstanceGate
{
public:
    explicit FakeSingleInstanceGate (Role roleToAnswer = Role::primary);

    Role claimOrForward (const juce::String& commandLine) override;
    void startListening (std::function<void (const juce::String&)> onMessageThread) override;

    /** Calls the listening callback with commandLine. Returns false (and calls
        nothing) when the program is not listening, or is not the primary instance. */
    bool deliver (const juce::String& commandLine);

    int claimCount = 0;
    juce::String claimedWith;       // the command line of the last claimOrForward()
    bool listening = false;

private:
    const Role role;
    std::function<void (const juce::String&)> callback;
};

} // namespace ostrevane::test
