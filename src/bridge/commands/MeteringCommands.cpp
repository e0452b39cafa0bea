/*
 * Answers the page's metering calls from a track meter service that may be absent, in which case
 * both handlers return an empty value. Changing the pre-fader setting also replies with levels,
 * read after the change.
 */
#include "bridge/commands/CommandFamilies.h"
#include "base/ValueReading.h"

#include "bridge/CommandServices.h"
#include "jobs/TrackMeterService.h"

namespace ostrevane::bridge
{

namespace
{
    using S = CommandServices;
    using C = CommandCall;

    juce::var getLevels (S& s, const C&)
    {
        return s.meters != nullptr ? s.meters->getLevels() : juce::var();
    }

    juce::var setPreFader (S& s, const C& c)
    {
        if (s.meters == nullptr)
            return {};

        // A call without "enabled" switches the setting off, since it reads as false.
        s.meters->setPreFader (json::boolOf (c.params.getProperty ("enabled", false)));
        return s.meters->getLevels();
    }

    const MethodRow meteringMethodRows[] {
        { "metering.getLevels",   getLevels, onMessageThread, answersBySnapshot },
        { "metering.setPreFader", setPreFader },
    };
} // namespace

const CommandFamilyTable& meteringFamily()
{
    static const CommandFamilyTable family { .family = CommandFamily::meteringAndRender, .parts = { meteringMethodRows } };
    return family;
}

} // namespace ostrevane::bridge
