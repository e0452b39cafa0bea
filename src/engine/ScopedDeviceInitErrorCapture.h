#pragma once

#include <juce_core/juce_core.h>

namespace ostrevane::engine
{

/** Keeps the error of a device initialisation, which the engine reports only as a log
    line "AudioDeviceManager init: <error>", while every line still reaches the logger
    that was current before. Captures nest; each restores its predecessor. The captured
    text may be written from any thread. */
class ScopedDeviceInitErrorCapture : public juce::Logger
{
public:
    ScopedDeviceInitErrorCapture();
    ~ScopedDeviceInitErrorCapture() override;

    void logMessage (const juce::String& message) override;

    /** The text after the phrase of the last such line, trimmed; empty when none came. */
    juce::String getCapturedError() const;

    static constexpr const char* phrase = "AudioDeviceManager init: ";

private:
    juce::Logger* previous = nullptr;
    juce::CriticalSection lock;
    juce::String captured;

    JUCE_DECLARE_NON_COPYABLE (ScopedDeviceInitErrorCapture)
};

} // namespace ostrevane::engine
