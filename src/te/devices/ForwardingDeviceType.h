#pragma once

#include "te/devices/StallSafeDevice.h"

#include <juce_audio_devices/juce_audio_devices.h>

#include <memory>

namespace te
{

/** A driver type that answers with another's (the wrapped type's) in everything it does
    not override, passing its device list changes on to its own listeners. The base of
    the types that change one thing about a JUCE driver type. */
class ForwardingDeviceType : public juce::AudioIODeviceType,
                             private juce::AudioIODeviceType::Listener
{
public:
    explicit ForwardingDeviceType (std::unique_ptr<juce::AudioIODeviceType> type)
        : juce::AudioIODeviceType (type->getTypeName()), wrapped (std::move (type))
    {
        wrapped->addListener (this);
    }

    ~ForwardingDeviceType() override                                      { wrapped->removeListener (this); }

    juce::AudioIODeviceType& getWrappedType() noexcept                    { return *wrapped; }

    void scanForDevices() override                                        { wrapped->scanForDevices(); }
    juce::StringArray getDeviceNames (bool wantInputNames) const override { return wrapped->getDeviceNames (wantInputNames); }
    int getDefaultDeviceIndex (bool forInput) const override              { return wrapped->getDefaultDeviceIndex (forInput); }
    /** The wrapped type knows its own devices only, not the StallSafeDevice around one. */
    int getIndexOfDevice (juce::AudioIODevice* d, bool asInput) const override
    {
        if (auto* safe = dynamic_cast<StallSafeDevice*> (d))
            d = safe->getInnerDevice();

        return d != nullptr ? wrapped->getIndexOfDevice (d, asInput) : -1;
    }
    bool hasSeparateInputsAndOutputs() const override                     { return wrapped->hasSeparateInputsAndOutputs(); }
    juce::AudioIODevice* createDevice (const juce::String& output, const juce::String& input) override
    {
        return wrapped->createDevice (output, input);
    }

protected:
    std::unique_ptr<juce::AudioIODeviceType> wrapped;

private:
    void audioDeviceListChanged() override                                { callDeviceChangeListeners(); }
};

} // namespace te
