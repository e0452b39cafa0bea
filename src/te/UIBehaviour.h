#pragma once

#include <juce_core/juce_core.h>

namespace te
{

/** The program's user-interface hooks for the engine. */
class UIBehaviour
{
public:
    virtual ~UIBehaviour() = default;

    /** A warning for the user, such as a refused recording. May be called on any
        thread; an override that needs the message thread must post to it. Default:
        ignored. */
    virtual void showWarningMessage (const juce::String& message)   { juce::ignoreUnused (message); }
};

} // namespace te
