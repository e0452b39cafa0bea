#pragma once

#include "platform/update/UpdateLibrary.h"

#include <mutex>

namespace ostrevane::test
{

/** An update library that records what it was told, one line per call, in order. */
class FakeUpdateLibrary final : public platform::UpdateLibrary
{
public:
    void setAppDetails (const juce::String& company, const juce::String& app, const juce::String& version) override
    {
        calls.add ("details " + company + "|" + app + "|" + version);
    }
    void setAppcastUrl (const juce::String& address) override   { calls.add ("appcast " + address); }
    void setEdDsaPublicKey (const juce::String& key) override    { calls.add ("key " + key); }
    void setAutomaticCheckForUpdates (bool on) override         { calls.add (juce::String ("automatic ") + (on ? "on" : "off")); }
    void setCallbacks (Callbacks c) override                    { callbacks = std::move (c); calls.add ("callbacks"); }
    void init() override                                        { calls.add ("init"); }
    void checkUpdateWithUiAndInstall() override                 { calls.add ("install"); }
    void cleanup() override                                     { calls.add ("cleanup"); }

    juce::StringArray calls;
    Callbacks callbacks;
};

/** A feed that answers a fixed text (or nothing) and records the addresses asked for;
    read from the checking thread. */
class FakeUpdateFeed final : public platform::UpdateFeed
{
public:
    Reply fetch (const juce::String& address, const juce::String& userAgent) override
    {
        const std::lock_guard guard (lock);
        addresses.add (address);
        agents.add (userAgent);
        return answer.has_value() ? Reply { *answer, 200, false } : Reply {};
    }

    juce::StringArray askedFor() const
    {
        const std::lock_guard guard (lock);
        return addresses;
    }

    std::optional<juce::String> answer;

private:
    mutable std::mutex lock;
    juce::StringArray addresses, agents;
};

} // namespace ostrevane::test
