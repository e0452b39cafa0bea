#pragma once

#include "te/devices/ForwardingDeviceType.h"

#include <juce_audio_devices/juce_audio_devices.h>

#include <memory>

namespace te
{

/** Which ALSA PCMs may be a default device. A PCM of type "null" or "file" takes its data
    as fast as it is given (a "file" one writes it to disk and paces nothing either), so
    an engine opened on it runs far faster than its rate; the default is never one of them.
*/
namespace alsadefaults
{
    /** One PCM as ALSA's name hints list it: its id and the name JUCE's ALSA type shows. */
    struct Pcm
    {
        juce::String id, name;
        bool keepsTime = true;
    };

    /** The PCMs of the name hints, with the type each is defined with (read from ALSA's
        configuration, nothing is opened). */
    juce::Array<Pcm> listPcms();

    /** The PCM a type defined as `typeName` keeps time. */
    bool typeKeepsTime (const juce::String& typeName);

    /** The default among `names` (as listed): the listed default when it keeps time,
        otherwise the first listed that keeps time; -1 when none does. Names that no PCM
        of `pcms` carries are devices ALSA found itself ("default" and the like): they
        keep time. */
    int defaultIndex (const juce::StringArray& names, int listedDefault, const juce::Array<Pcm>& pcms);
} // namespace alsadefaults

/** JUCE's ALSA type with a default device that keeps time (alsadefaults::defaultIndex,
    for inputs and outputs alike), whose devices are closed without waiting on a thread
    that is stuck in the driver (StallSafeDevice); everything else is the wrapped type's. */
class TimekeepingAlsaType final : public ForwardingDeviceType
{
public:
    explicit TimekeepingAlsaType (std::unique_ptr<juce::AudioIODeviceType> alsa) : ForwardingDeviceType (std::move (alsa)) {}

    /** Wraps the type when it is ALSA's, else hands it back. */
    static juce::AudioIODeviceType* wrapIfAlsa (juce::AudioIODeviceType*);

    int getDefaultDeviceIndex (bool forInput) const override;
    juce::AudioIODevice* createDevice (const juce::String& output, const juce::String& input) override;
};

} // namespace te
