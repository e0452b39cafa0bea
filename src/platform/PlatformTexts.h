#pragma once

#include <juce_core/juce_core.h>

namespace ostrevane::platform
{

/** Sentences whose advice depends on the desktop the program runs on. */
struct PlatformTexts
{
    /** What to check when the system may be keeping the microphone quiet. Linux has no
        per-program microphone permission: the capture level is what mutes an input. */
    static juce::String microphoneMutedAdvice()
    {
        return "If the system is muting the microphone, check its capture level in the sound settings";
    }
};

} // namespace ostrevane::platform
