/*
 * Plays the single-instance gate without another process: claims are recorded and answered with
 * the fixed role, and deliver() runs the callback that startListening() kept.
 */
#include "support/platform/FakeSingleInstanceGate.h"

namespace ostrevane::test
{

FakeSingleInstanceGate::FakeSingleInstanceGate (Role roleToAnswer)
    : role (roleToAnswer)
{
}

platform::SingleInstanceGate::Role FakeSingleInstanceGate::claimOrForward (const juce::String& commandLine)
{
    ++claimCount;
    claimedWith = commandLine;
    return role;
}

void FakeSingleInstanceGate::startListening (std::function<void (const juce::String&)> onMessageThread)
{
    if (role != Role::primary)
        return;

    callback = std::move (onMessageThread);
    // An empty callback counts as not listening, so deliver() never calls an empty function.
    listening = callback != nullptr;
}

bool FakeSingleInstanceGate::deliver (const juce::String& commandLine)
{
    if (! listening)
        return false;

    callback (commandLine);
    return true;
}

} // namespace ostrevane::test
