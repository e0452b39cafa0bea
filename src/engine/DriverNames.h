#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

namespace ostrevane::engine
{

/** The word rules that match an ASIO driver to the device it drives, and the device
    names an open asks for. Pure functions. */

/** Lower-cased words of a name: every character that is not a letter or digit splits. */
juce::StringArray tokeniseDeviceName (const juce::String& name);

/** The words of a name that can tell one device from another: at least 3 characters,
    not a common device word, each once, in order. */
juce::StringArray significantDriverWords (const juce::String& name);

/** A driver that wraps the system's audio or a virtual device rather than driving an
    interface of its own. */
bool isGenericAsioDriver (const juce::String& name);

/** The first non-generic driver one of whose significant words begins one of the
    device name's words; empty when none does. */
juce::String findMatchingAsioDriver (const juce::StringArray& asioDriverNames, const juce::String& deviceName);

/** The device to ask for: none for "__none__" as an input on a type with separate
    inputs, the requested name when listed, else the type's default, else empty. */
juce::String resolveDeviceName (juce::AudioIODeviceType& type, const juce::StringArray& names,
                                const juce::String& requested, bool forInput);

/** The type's default device of one direction, or empty. */
juce::String defaultEndpointName (juce::AudioIODeviceType& type, bool forInput);

/** The key of a remembered buffer size: "<type>|<device>". */
juce::String bufferSizeKey (const juce::String& typeName, const juce::String& deviceName);

inline constexpr const char* noInputDeviceName = "__none__";

} // namespace ostrevane::engine
