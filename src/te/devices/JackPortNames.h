#pragma once

#include "te/devices/ForwardingDeviceType.h"

#include <juce_audio_devices/juce_audio_devices.h>

#include <memory>

namespace te
{

/** JUCE's JACK type, whose devices' ports say what they carry: JUCE registers them as
    "in_N" and "out_N"; each is renamed after the channel of the device it is wired to
    (the names the device list gives, "capture_1", "playback_1" for the system's), so
    "Ostrevane Pro:playback_1" is what the session sends to "system:playback_1". The
    session's own set-up names devices and channel numbers, never these ports, so a
    saved set-up opens as before. Its devices are StallSafeDevices: a server that hangs
    (stopped, or wedged) leaves the device's thread waiting in libjack, and closing such a
    client would wait on the server too, so it is let go of instead; an open with the
    set-up a worker opened it with (activation and port connections wait on the server)
    answers at once. Everything else is the wrapped type's. */
class JackPortNamingType final : public ForwardingDeviceType
{
public:
    explicit JackPortNamingType (std::unique_ptr<juce::AudioIODeviceType> jack) : ForwardingDeviceType (std::move (jack)) {}

    /** Wraps the type when it is JACK's, else hands it back. */
    static juce::AudioIODeviceType* wrapIfJack (juce::AudioIODeviceType*);

    /** The name port `index` (from 0) of a direction takes: the channel's own name, or
        JUCE's when the channel has none or the name would not be a port name. */
    static juce::String portNameFor (const juce::StringArray& channelNames, int index, bool forInput);

    juce::AudioIODevice* createDevice (const juce::String& output, const juce::String& input) override;
};

} // namespace te
