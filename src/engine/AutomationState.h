#pragma once

#include <juce_core/juce_core.h>

#include <functional>

namespace ostrevane::engine
{

//==============================================================================
/** The session-wide automation switches the lane store asks its host about: the master
    track's automation mode, whether automation playback is suspended, and how a
    handback reaches a plug-in parameter.

    The engine manager owns it and answers the lane store from it; a new Edit puts the
    master's mode back to "read" (resetForNewEdit), the suspension and the wrapper are
    the program's, not the Edit's, and stay. Message thread only.
*/
class AutomationState final
{
public:
    using ParameterChangeWrapper = std::function<void (std::function<void()>)>;

    const juce::String& getMasterMode() const noexcept        { return masterMode; }
    void setMasterMode (const juce::String& mode)             { masterMode = mode; }

    /** Only the flag: the owner reapplies the lanes around the change. */
    bool isSuspended() const noexcept                         { return suspended; }
    void setSuspended (bool s) noexcept                       { suspended = s; }

    /** Runs a handback to a plug-in parameter through the wrapper, so that an editor's
        change watch can tell it from the user's own changes; without one, at once. */
    void setParameterChangeWrapper (ParameterChangeWrapper w) { parameterChangeWrapper = std::move (w); }
    void runParameterChange (const std::function<void()>& change) const;

    /** What a new Edit starts with: the master reads its automation. */
    void resetForNewEdit()                                    { masterMode = "read"; }

private:
    juce::String masterMode { "read" };
    bool suspended = false;
    ParameterChangeWrapper parameterChangeWrapper;
};

} // namespace ostrevane::engine
