#include "te/devices/JackPortNames.h"
#include "te/devices/StallSafeDevice.h"

#include <dlfcn.h>
#include <iostream>

namespace te
{

namespace
{
    // libjack's own declarations, loaded from the library JUCE's JACK type loads, so the
    // program still starts where JACK is not installed.
    struct jack_client_t;
    struct jack_port_t;

    struct JackCalls
    {
        jack_client_t* (*clientOpen) (const char*, int, int*, ...) = nullptr;
        int (*clientClose) (jack_client_t*) = nullptr;
        jack_port_t* (*portByName) (jack_client_t*, const char*) = nullptr;
        int (*portRename) (jack_client_t*, jack_port_t*, const char*) = nullptr;
        const char** (*getPorts) (jack_client_t*, const char*, const char*, unsigned long) = nullptr;
        void (*freeMemory) (void*) = nullptr;

        static const JackCalls& get()
        {
            static const JackCalls calls = []
            {
                JackCalls c;
                void* handle = ::dlopen ("libjack.so.0", RTLD_LAZY);

                if (handle == nullptr)
                    handle = ::dlopen ("libjack.so", RTLD_LAZY);

                if (handle != nullptr)
                {
                    c.clientOpen = reinterpret_cast<decltype (c.clientOpen)> (::dlsym (handle, "jack_client_open"));
                    c.clientClose = reinterpret_cast<decltype (c.clientClose)> (::dlsym (handle, "jack_client_close"));
                    c.portByName = reinterpret_cast<decltype (c.portByName)> (::dlsym (handle, "jack_port_by_name"));
                    c.portRename = reinterpret_cast<decltype (c.portRename)> (::dlsym (handle, "jack_port_rename"));
                    c.getPorts = reinterpret_cast<decltype (c.getPorts)> (::dlsym (handle, "jack_get_ports"));
                    c.freeMemory = reinterpret_cast<decltype (c.freeMemory)> (::dlsym (handle, "jack_free"));
                }

                return c;
            }();

            return calls;
        }

        bool usable() const noexcept
        {
            return clientOpen != nullptr && clientClose != nullptr && portByName != nullptr && portRename != nullptr
                && getPorts != nullptr && freeMemory != nullptr;
        }
    };

    constexpr int jackNoStartServer = 0x01;

    /** Renames the device's client ports after its channels. The device's own client is
        JUCE's and out of reach; the server lets another client of the process rename
        them, so a short-lived one does. */
    void renamePorts (juce::AudioIODevice& device)
    {
        const auto& jack = JackCalls::get();

        if (! jack.usable())
            return;

        const auto inputs = device.getInputChannelNames(), outputs = device.getOutputChannelNames();

        if (inputs.isEmpty() && outputs.isEmpty())
            return;

        int status = 0;
        auto* helper = jack.clientOpen ("Ostrevane Pro ports", jackNoStartServer, &status);

        if (helper == nullptr)
            return;

        // JUCE's names are still on the ports of the new client only: one of an earlier
        // device that is still registered (a device let go of) has its own names already,
        // and the server called the new one "Ostrevane Pro-01" or the like.
        int renamed = 0;
        const auto** ports = jack.getPorts (helper, "^Ostrevane Pro(-[0-9]+)?:(in|out)_[0-9]+$", nullptr, 0);

        for (auto** p = ports; p != nullptr && *p != nullptr; ++p)
        {
            const auto full = juce::String::fromUTF8 (*p);
            const auto shortName = full.fromLastOccurrenceOf (":", false, false);
            const auto forInput = shortName.startsWith ("in_");
            const auto index = shortName.fromFirstOccurrenceOf ("_", false, false).getIntValue() - 1;
            const auto& names = forInput ? inputs : outputs;

            if (! juce::isPositiveAndBelow (index, names.size()))
                continue;

            const auto to = JackPortNamingType::portNameFor (names, index, forInput);

            if (auto* port = jack.portByName (helper, *p); port != nullptr && to != shortName)
                renamed += jack.portRename (helper, port, to.toRawUTF8()) == 0 ? 1 : 0;
        }

        if (ports != nullptr)
            jack.freeMemory (ports);

        jack.clientClose (helper);
        std::cout << "[devices] JACK ports named after their channels: " << renamed << " of " << (inputs.size() + outputs.size()) << '\n';
    }
}

juce::AudioIODeviceType* JackPortNamingType::wrapIfJack (juce::AudioIODeviceType* type)
{
    if (type == nullptr || type->getTypeName() != "JACK")
        return type;

    return new JackPortNamingType (std::unique_ptr<juce::AudioIODeviceType> (type));
}

juce::String JackPortNamingType::portNameFor (const juce::StringArray& channelNames, int index, bool forInput)
{
    const auto fallback = juce::String (forInput ? "in_" : "out_") + juce::String (index + 1);
    const auto name = channelNames[index].trim();

    // Two channels of one name would give two ports of one name, which JACK refuses.
    if (name.isEmpty() || name.containsChar (':') || name.length() > 64 || channelNames.indexOf (channelNames[index]) != index)
        return fallback;

    return name;
}

juce::AudioIODevice* JackPortNamingType::createDevice (const juce::String& output, const juce::String& input)
{
    std::unique_ptr<juce::AudioIODevice> device (wrapped->createDevice (output, input));

    if (device == nullptr)
        return nullptr;

    renamePorts (*device);
    return new StallSafeDevice (std::move (device));
}

} // namespace te
