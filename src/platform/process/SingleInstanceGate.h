#pragma once

#include <juce_core/juce_core.h>
#include <functional>

namespace ostrevane::platform
{

/** Makes sure only one instance of the program runs its user interface per user,
    and hands a later start's command line to the one that is running.

    The program asks the gate once, early in start-up:
    - Role::primary: this is the running instance. It calls startListening() once
      it is ready to receive other starts' command lines; they arrive on the
      message thread, in order of arrival.
    - Role::forwarded: another instance is running and has been given this
      command line (or could not be reached in time). This process must end
      without building any user interface.
    - Role::unavailable: the gate cannot work here (for example its folder is not
      private). The program runs on its own and should log why.

    Command lines received from other starts are untrusted text: they are only
    handed to the callback, never interpreted here.
*/
class SingleInstanceGate
{
public:
    enum class Role
    {
        primary,
        forwarded,
        unavailable
    };

    virtual ~SingleInstanceGate() = default;

    /** Claims the gate, or forwards commandLine to the instance holding it.
        Call once; may block for a bounded time while forwarding. */
    virtual Role claimOrForward (const juce::String& commandLine) = 0;

    /** For the primary instance: starts delivering other starts' command lines to
        onMessageThread, which is called on the message thread. Does nothing in the
        other roles. Destroying the gate stops delivery; nothing is called after. */
    virtual void startListening (std::function<void (const juce::String&)> onMessageThread) = 0;

    /** Why claimOrForward() answered Role::unavailable; empty otherwise. */
    virtual juce::String getUnavailableReason() const { return {}; }
};

} // namespace ostrevane::platform
