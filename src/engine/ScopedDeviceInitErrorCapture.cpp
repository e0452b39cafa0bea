/*
 * Makes itself the current logger for as long as it lives, picks the error text out of the lines
 * that pass through, and hands each line on to the logger it replaced.
 */
#include "engine/ScopedDeviceInitErrorCapture.h"

namespace ostrevane::engine
{

namespace
{
    /** Hands a line to another logger: the framework keeps logMessage protected. */
    struct LoggerForwarding : juce::Logger
    {
        static void forward (juce::Logger& target, const juce::String& message)
        {
            // Taken through the derived struct, where the protected member is accessible. The
            // pointer still has the base class's member type, so it can be applied to any logger.
            auto method = &LoggerForwarding::logMessage;
            (target.*method) (message);
        }
    };
} // namespace

ScopedDeviceInitErrorCapture::ScopedDeviceInitErrorCapture()
    : previous (juce::Logger::getCurrentLogger())
{
    juce::Logger::setCurrentLogger (this);
}

ScopedDeviceInitErrorCapture::~ScopedDeviceInitErrorCapture()
{
    // A logger installed later and still current is left in place.
    if (juce::Logger::getCurrentLogger() == this)
        juce::Logger::setCurrentLogger (previous);
}

void ScopedDeviceInitErrorCapture::logMessage (const juce::String& message)
{
    if (message.contains (phrase))
    {
        const juce::ScopedLock sl (lock);
        captured = message.fromFirstOccurrenceOf (phrase, false, false).trim();
    }

    if (previous != nullptr && previous != this)
        LoggerForwarding::forward (*previous, message);
    else
        juce::Logger::outputDebugString (message);
}

juce::String ScopedDeviceInitErrorCapture::getCapturedError() const
{
    const juce::ScopedLock sl (lock);
    return captured;
}

} // namespace ostrevane::engine
