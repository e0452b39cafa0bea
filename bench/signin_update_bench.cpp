#include "base/KnownFolders.h"
#include "services/AuthManager.h"
#include "services/SecretProtector.h"
#include "services/SecretServiceKeyStore.h"
#include "services/UpdateManager.h"

#include <benchmark/benchmark.h>
#include <juce_events/juce_events.h>

#include <chrono>
#include <cstdlib>

/*  The sign-in's two latencies the user waits on: from "auth.startGoogleOAuth" to the
    browser being asked to open, and from the browser's redirect reaching the listener to
    the listener's answer (its first byte; the listener then keeps the connection 200 ms
    before closing). And "update.getState" with an available version, which reads the
    settings for the version chosen for the next start.
*/
namespace
{
    using Clock = std::chrono::steady_clock;

    struct ScratchSignIn
    {
        ScratchSignIn()
        {
            root.createDirectory();
            auth = std::make_unique<ostrevane::services::AuthManager> (folders, std::make_unique<ostrevane::services::AesGcmProtector> (
                std::make_unique<ostrevane::services::FolderKeyStore> (root.getChildFile ("keys"))));
        }

        ~ScratchSignIn()
        {
            auth.reset();
            root.deleteRecursively();
        }

        juce::ScopedJuceInitialiser_GUI gui;
        juce::File root { juce::File::createTempFile ("ostrevane-signin-bench") };
        ostrevane::KnownFolders folders { { { "HOME", root.getFullPathName() } } };
        std::unique_ptr<ostrevane::services::AuthManager> auth;
    };

    double microsSince (Clock::time_point start)
    {
        return std::chrono::duration<double, std::micro> (Clock::now() - start).count();
    }

    void signInStartToBrowserLaunch (benchmark::State& state)
    {
        ScratchSignIn s;
        Clock::time_point launched;
        s.auth->setBrowserOpener ([&] (const juce::String&) { launched = Clock::now(); });

        for (auto _ : state)
        {
            const auto start = Clock::now();
            launched = {};
            s.auth->startGoogleOAuth ("client", [] (const juce::var&) {});

            // The launch may be posted: run the loop until it happened.
            for (int i = 0; i < 1000 && launched == Clock::time_point(); ++i)
                juce::MessageManager::getInstance()->runDispatchLoopUntil (1);

            state.SetIterationTime (std::chrono::duration<double> (launched - start).count());
        }
    }
    BENCHMARK (signInStartToBrowserLaunch)->UseManualTime()->Unit (benchmark::kMillisecond)->Iterations (50);

    void signInRedirectToAnswer (benchmark::State& state)
    {
        ScratchSignIn s;
        juce::String address;
        s.auth->setBrowserOpener ([&] (const juce::String& a) { address = a; });

        for (auto _ : state)
        {
            s.auth->startGoogleOAuth ("client", [] (const juce::var&) {});
            const auto port = s.auth->getListeningPort();
            const auto stateText = address.fromFirstOccurrenceOf ("&state=", false, false).upToFirstOccurrenceOf ("&", false, false);

            juce::StreamingSocket browser;
            if (! browser.connect ("127.0.0.1", port, 5000))
            {
                state.SkipWithError ("the listener did not accept");
                break;
            }

            const auto request = "GET /?state=" + stateText + "&code=abc HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
            const auto start = Clock::now();
            browser.write (request.toRawUTF8(), (int) request.getNumBytesAsUTF8());

            char first = 0;
            if (browser.waitUntilReady (true, 5000) != 1 || browser.read (&first, 1, false) != 1)
            {
                state.SkipWithError ("no answer");
                break;
            }

            state.SetIterationTime (microsSince (start) * 1.0e-6);

            // The completion is posted to the message thread.
            juce::MessageManager::getInstance()->runDispatchLoopUntil (1);
        }
    }
    BENCHMARK (signInRedirectToAnswer)->UseManualTime()->Unit (benchmark::kMillisecond)->Iterations (50);

    /** "auth.getStoredState" through the desktop's keyring: the first read of a new
        manager (the key comes from the keyring) and the reads after it, beside
        `secret-tool lookup` of the same key. Needs a session bus with an unlocked
        keyring (run inside dbus-run-session with gnome-keyring-daemon --unlock). */
    void storedStateWithTheKeyring (benchmark::State& state)
    {
        if (std::getenv ("DBUS_SESSION_BUS_ADDRESS") == nullptr)
        {
            state.SkipWithError ("no session bus: run with a keyring");
            return;
        }

        juce::ScopedJuceInitialiser_GUI gui;
        const auto root = juce::File::createTempFile ("ostrevane-keyring-bench");
        root.createDirectory();
        const ostrevane::KnownFolders folders { { { "HOME", root.getFullPathName() } } };
        const auto make = [&]
        {
            return std::make_unique<ostrevane::services::AuthManager> (folders, std::make_unique<ostrevane::services::AesGcmProtector> (
                std::make_unique<ostrevane::services::SecretServiceKeyStore>()));
        };

        if (! (bool) make()->saveState (juce::JSON::parse (R"({"userId": "u", "refreshToken": "rt"})"))["success"])
        {
            state.SkipWithError ("the keyring kept nothing");
            return;
        }

        double firstMs = 0, laterMs = 0, toolMs = 0;
        int rounds = 0;

        for (auto _ : state)
        {
            auto auth = make();
            auto start = Clock::now();
            benchmark::DoNotOptimize (auth->getStoredState());
            firstMs += microsSince (start) / 1000.0;

            start = Clock::now();
            for (int i = 0; i < 10; ++i)
                benchmark::DoNotOptimize (auth->getStoredState());
            laterMs += microsSince (start) / 10000.0;

            start = Clock::now();
            juce::ChildProcess tool;
            if (! tool.start (juce::StringArray { "secret-tool", "lookup", "purpose", "auth-record" }) || tool.readAllProcessOutput().isEmpty())
                state.SkipWithError ("secret-tool found no key");
            toolMs += microsSince (start) / 1000.0;
            ++rounds;
        }

        root.deleteRecursively();
        state.counters["firstReadMs"] = firstMs / rounds;
        state.counters["laterReadMs"] = laterMs / rounds;
        state.counters["secretToolMs"] = toolMs / rounds;
    }
    BENCHMARK (storedStateWithTheKeyring)->Unit (benchmark::kMillisecond)->Iterations (10);

    void updateGetStateWithAnAvailableVersion (benchmark::State& state)
    {
        juce::ScopedJuceInitialiser_GUI gui;
        ostrevane::services::UpdateManager updates ([] (const juce::var&) {});
        updates.setAvailable ("9.9.9", "notes");

        for (auto _ : state)
            benchmark::DoNotOptimize (updates.getState());
    }
    BENCHMARK (updateGetStateWithAnAvailableVersion)->Unit (benchmark::kMicrosecond);
} // namespace
