/*
 * Picks a default ALSA device that runs at its own rate and wraps the devices that get opened. The
 * PCMs are listed from ALSA's name hints, each one's type is looked up in the configuration, and
 * the results are matched to JUCE's device list by display name. A name or type that cannot be
 * found counts as keeping time, so a device is ruled out only on positive evidence.
 */
#include "te/devices/AlsaDefaultDevice.h"
#include "te/devices/StallSafeDevice.h"

#include <alsa/asoundlib.h>

namespace te::alsadefaults
{

namespace
{
    juce::String hint (const void* h, const char* key)
    {
        // ALSA allocates the text for the caller, or returns null when the hint is absent, which
        // gives an empty string.
        char* text = snd_device_name_get_hint (h, key);
        const auto s = juce::String::fromUTF8 (text);
        ::free (text);
        return s;
    }

    /** The "type" a PCM id is defined with; empty when ALSA's configuration does not say. */
    juce::String definedType (const juce::String& id)
    {
        if (snd_config == nullptr && snd_config_update() < 0)
            return {};

        snd_config_t* definition = nullptr;

        if (snd_config_search_definition (snd_config, "pcm", id.toRawUTF8(), &definition) < 0 || definition == nullptr)
            return {};

        juce::String type;
        snd_config_t* typeNode = nullptr;
        const char* value = nullptr;

        if (snd_config_search (definition, "type", &typeNode) >= 0 && snd_config_get_string (typeNode, &value) >= 0 && value != nullptr)
            type = juce::String::fromUTF8 (value);

        // The search returned an expanded copy that the caller must delete; `value` points into
        // it, so the text is copied first.
        snd_config_delete (definition);
        return type;
    }
} // namespace

bool typeKeepsTime (const juce::String& typeName)
{
    return typeName != "null" && typeName != "file";
}

juce::Array<Pcm> listPcms()
{
    juce::Array<Pcm> result;
    void** hints = nullptr;

    if (snd_device_name_hint (-1, "pcm", &hints) < 0 || hints == nullptr)
        return result;

    for (auto** h = hints; *h != nullptr; ++h)
    {
        Pcm pcm;
        pcm.id = hint (*h, "NAME");

        // Named the way JUCE's ALSA type names what it lists.
        pcm.name = hint (*h, "DESC").replace ("\n", "; ");

        // The id stands in for a missing description, so that matching by name still has something
        // to compare.
        if (pcm.name.isEmpty())
            pcm.name = pcm.id;

        if (pcm.id.isEmpty())
            continue;

        pcm.keepsTime = typeKeepsTime (definedType (pcm.id));
        result.add (pcm);
    }

    snd_device_name_free_hint (hints);
    return result;
}

// If entry 0 is the listed default but has type "null", and entry 1 is an ordinary card, the
// result is 1. A listed default of -1 goes straight to the search.
int defaultIndex (const juce::StringArray& names, int listedDefault, const juce::Array<Pcm>& pcms)
{
    const auto keepsTime = [&pcms] (const juce::String& name)
    {
        for (const auto& p : pcms)
            if (p.name == name)
                return p.keepsTime;

        return true;
    };

    if (juce::isPositiveAndBelow (listedDefault, names.size()) && keepsTime (names[listedDefault]))
        return listedDefault;

    for (int i = 0; i < names.size(); ++i)
        if (keepsTime (names[i]))
            return i;

    return -1;
}

} // namespace te::alsadefaults

namespace te
{

// Takes ownership of the type it wraps; the caller owns whichever pointer comes back.
juce::AudioIODeviceType* TimekeepingAlsaType::wrapIfAlsa (juce::AudioIODeviceType* type)
{
    if (type == nullptr || type->getTypeName() != "ALSA")
        return type;

    return new TimekeepingAlsaType (std::unique_ptr<juce::AudioIODeviceType> (type));
}

int TimekeepingAlsaType::getDefaultDeviceIndex (bool forInput) const
{
    const auto names = wrapped->getDeviceNames (forInput);

    // With no names there is nothing to choose from, so the wrapped type's own answer stands.
    if (names.isEmpty())
        return wrapped->getDefaultDeviceIndex (forInput);

    // With nothing that keeps time, no default at all: nothing opens in its place.
    return alsadefaults::defaultIndex (names, wrapped->getDefaultDeviceIndex (forInput), alsadefaults::listPcms());
}

juce::AudioIODevice* TimekeepingAlsaType::createDevice (const juce::String& output, const juce::String& input)
{
    std::unique_ptr<juce::AudioIODevice> device (wrapped->createDevice (output, input));
    return device != nullptr ? new StallSafeDevice (std::move (device)) : nullptr;
}

} // namespace te
