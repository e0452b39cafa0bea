#pragma once

#include "engine/EngineManager.h"
#include "engine/EngineManagerDeviceCallbacks.h"
#include "engine/OstrevanePropertyStorage.h"
#include "engine/PrewarmDeviceTypes.h"
#include "support/ScratchFolder.h"
#include "support/Waiting.h"
#include "te/devices/HeadlessAudioIODeviceType.h"
#include "te/devices/SimulatedAudioDescription.h"

#include <iostream>
#include <mutex>
#include <string>

namespace ostrevane::test
{
    /** Standard output captured from every thread (workers log too). */
    struct LockedCapture final : std::streambuf
    {
        LockedCapture() : saved (std::cout.rdbuf (this)) {}
        ~LockedCapture() override { std::cout.rdbuf (saved); }

        bool contains (const std::string& s) const  { const std::lock_guard<std::mutex> l (lock); return text.find (s) != std::string::npos; }
        std::string str() const                     { const std::lock_guard<std::mutex> l (lock); return text; }

        int overflow (int c) override
        {
            if (c != EOF)
            {
                const std::lock_guard<std::mutex> l (lock);
                text.push_back ((char) c);
            }
            return c;
        }

        std::streamsize xsputn (const char* s, std::streamsize n) override
        {
            const std::lock_guard<std::mutex> l (lock);
            text.append (s, (size_t) n);
            return n;
        }

        mutable std::mutex lock;
        std::string text;
        std::streambuf* saved;
    };

    /** An engine manager on one described type whose types are wrapped. */
    struct Sim
    {
        juce::ScopedJuceInitialiser_GUI juceInit;
        ScopedScratchHome home;
        std::unique_ptr<engine::EngineManager> engine;

        explicit Sim (const juce::String& typeName, const juce::String& devices = R"({"name": "Out", "outputs": 2}, {"name": "In", "inputs": 2})")
            : Sim (WholeDescription {}, R"({"types": [{"name": ")" + typeName + R"(", "devices": [)" + devices + "]}]}") {}

        /** A whole description. A tag rather than a flag: with a flag, Sim ("Type", "devices")
            took the devices text for true and the type name for the description. */
        struct WholeDescription {};

        Sim (WholeDescription, const juce::String& description)
        {
            engine::installPrewarmDeviceTypes();
            engine::PrewarmAudioDeviceType::setStartupScanPending (false);
            auto parsed = te::parseSimulatedAudioDescription (description);
            te::setDescribedAudioTypes (parsed.types);
            engine = std::make_unique<engine::EngineManager> (std::make_unique<settings::OstrevanePropertyStorage> (false));
            engine->replaceWithEmptyEdit();
        }

        ~Sim()
        {
            te::HeadlessAudioIODeviceType::holdCreations (false);
            waitUntil ([this] { return ! engine->hasDeviceWorkerRunning(); });
            pumpMessagesPostedSoFar();

            // As the program's teardown does: the shutdown may hand a device to a closing
            // worker, which must end before the manager goes (or the destructor ends the
            // whole test process, successfully, in the middle of the run).
            engine->shutdown();
            waitUntil ([this] { return ! engine->hasDeviceWorkerRunning(); });
            engine.reset();
            te::setDescribedAudioTypes (std::nullopt);
            te::setDeviceTypeWrapping ({});
        }

        engine::PrewarmAudioDeviceType& wrapper (int index = 0)
        {
            return *dynamic_cast<engine::PrewarmAudioDeviceType*> (engine->getEngine().getDeviceManager().deviceManager.getAvailableDeviceTypes()[index]);
        }

        /** Asks for the session's devices; the result lands in `into`. */
        void prepare (juce::var& into, const juce::String& input = "In", const juce::String& output = "Out", double rate = 48000)
        {
            into = juce::var();
            engine->prepareSessionAudioDevicesAsync (input, output, rate, [&into] (const juce::var& r) { into = r; });
        }

        bool answered (const juce::var& result)  { return pumpUntil ([&] { return result.isObject(); }); }
        bool workersDone()                       { return waitUntil ([this] { return ! engine->hasDeviceWorkerRunning(); }); }
    };

} // namespace ostrevane::test
