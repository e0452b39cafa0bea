#include "../BenchTiming.h"
#include "../te/GraphBenchSupport.h"
#include "app/MainWindow.h"
#include "engine/EngineManager.h"
#include "platform/webview/HeadlessPage.h"
#include "te/DeviceManager.h"
#include "te/Edit.h"
#include "te/devices/HeadlessAudioIODeviceType.h"
#include "te/devices/WaveInputDevice.h"
#include "te/playback/TransportControl.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// "recording.stop" of 16 armed audio tracks, each recording the simulated device's sine
// for three seconds of its real-time clock, sent through the page as the page sends it:
// from the request to the page receiving the last of the 16 "recordingComplete" events
// (aim: 150 ms). Argument 1: each track records its own input (a stereo pair of a
// 32-channel interface), as when a band is recorded; argument 0: all 16 record the same input.
// Every take starts from an empty session, so each stop finds the same work. Counters: the median and slowest time to the last event, the time to the stop's
// reply, and the message thread's CPU time over the same span (on a busy machine the
// wall clock also counts waiting for a core).

using namespace ostrevane;

namespace
{
    using Clock = std::chrono::steady_clock;

    constexpr int trackCount = 16;
    constexpr double takeSeconds = 3.0;
    constexpr int generousTimeoutMs = 30000;

    /** Runs the message loop until `done` answers true or the time runs out (false). */
    bool pumpUntil (const std::function<bool()>& done, int timeoutMs = generousTimeoutMs)
    {
        const auto deadline = Clock::now() + std::chrono::milliseconds (timeoutMs);

        while (! done())
        {
            if (Clock::now() > deadline)
                return false;

            juce::MessageManager::getInstance()->runDispatchLoopUntil (1);
        }

        return true;
    }

    /** A private home for everything the program writes: settings, takes, peak files.
        The environment it replaced comes back when it goes, for the benchmarks after it. */
    struct PrivateHome
    {
        PrivateHome()
        {
            for (const auto& [name, path] : { std::pair { "HOME", "" }, { "XDG_CONFIG_HOME", "/.config" },
                                              { "XDG_DATA_HOME", "/.local/share" }, { "XDG_CACHE_HOME", "/.cache" },
                                              { "XDG_STATE_HOME", "/.local/state" }, { "XDG_RUNTIME_DIR", "/run" },
                                              { "TMPDIR", "/tmp" } })
            {
                const auto* before = std::getenv (name);
                replaced.push_back ({ name, before != nullptr ? std::optional<std::string> (before) : std::nullopt });

                const auto folder = juce::File (folderRoot.root.getFullPathName() + path);
                (void) folder.createDirectory();
                (void) folder.setExecutePermission (true);
                ::setenv (name, folder.getFullPathName().toRawUTF8(), 1);
            }
        }

        ~PrivateHome()
        {
            for (const auto& [name, value] : replaced)
            {
                if (value.has_value())
                    ::setenv (name.c_str(), value->c_str(), 1);
                else
                    ::unsetenv (name.c_str());
            }
        }

        bench::Folder folderRoot;
        std::vector<std::pair<std::string, std::optional<std::string>>> replaced;
    };

    /** A headless main window on a simulated interface whose input hears a sine, with
        the page's lines watched for "recordingComplete" as they are written. */
    struct RecordingSession
    {
        /** `inputs` device channels, which the engine offers as stereo pairs: with 2, every
            track records the same input; with 32, each track its own pair. */
        explicit RecordingSession (int inputs)
        {
            window = std::make_unique<MainWindow> ("Ostrevane Pro", true, &page);
            window->loadFrontend();
            pumpUntil ([this] { return page.isTakingInput(); });
            call ("app.frontendReady");

            auto& devices = window->getWorkstation().getEngineManager().getEngine().getDeviceManager();

            if (auto* type = devices.getHeadlessDeviceType())
            {
                te::HeadlessAudioIODeviceType::DeviceSpec spec;
                spec.name = "Interface";
                spec.signal.kind = te::HeadlessAudioIODeviceType::Signal::Kind::sine;
                spec.signal.hz = 440.0;
                spec.signal.peak = 0.5;
                spec.numInputs = inputs;
                type->setDevices ({ spec });
                devices.deviceManager.closeAudioDevice();
                deviceOpen = devices.openHeadlessDeviceIfNoneOpen (inputs, 2)
                              && pumpUntil ([&devices, inputs] { return devices.getNumWaveInDevices() >= inputs / 2; });

                if (inputs >= 2 * trackCount)
                    for (int i = 0; i < devices.getNumWaveInDevices(); ++i)
                        if (auto* wave = devices.getWaveInDevice (i); wave != nullptr && wave->getChannels().size() == 2
                                                                       && wave->getDeviceType() == te::InputDevice::waveDevice)
                            ownInputs.add (wave->getName());
            }
        }

        ~RecordingSession()
        {
            window.reset();
            juce::MessageManager::getInstance()->runDispatchLoopUntil (10);
        }

        /** One request as the page's stdin line carries it; waits for its reply line. */
        void call (const juce::String& method, const juce::String& params = "{}")
        {
            const auto request = R"({"method":")" + method + R"(","id":"b","params":)" + params + "}";
            const auto before = replies.load();
            page.handleLine (R"({"call":)" + juce::JSON::toString (request, true) + "}");
            pumpUntil ([&] { return replies.load() > before; });
        }

        /** An empty session with 16 armed audio tracks. */
        void prepareTracks()
        {
            call ("session.reset");

            for (int i = 1; i <= trackCount; ++i)
            {
                const auto id = juce::String (1700000000000 + i);
                call ("tracks.create", R"({"id":")" + id + R"(","type":"audio","name":"Take )" + juce::String (i) + R"("})");
                if (ownInputs.size() >= trackCount)
                    call ("tracks.setInputRouting", R"({"trackId":")" + id + R"(","routing":{"type":"device","sourceId":)"
                                                     + juce::JSON::toString (ownInputs[i - 1]) + "}}");

                call ("tracks.setArm", R"({"trackId":")" + id + R"(","armed":true})");
            }
        }

        double transportSeconds()
        {
            auto* edit = window->getWorkstation().getEngineManager().getEdit();
            return edit != nullptr ? edit->getTransport().getPosition().inSeconds() : 0.0;
        }

        juce::ScopedJuceInitialiser_GUI juceInit;
        PrivateHome home;
        std::atomic<int> completes { 0 };
        std::atomic<Clock::rep> lastCompleteAt { 0 };
        std::atomic<int> replies { 0 };
        platform::HeadlessPage page { -1, [this] (const std::string& line)
        {
            if (line.rfind (R"({"reply")", 0) == 0)
                ++replies;

            if (line.find ("recordingComplete") == std::string::npos)
                return;

            const auto envelope = juce::JSON::parse (juce::JSON::parse (juce::String (line))["event"].toString());

            if (envelope["event"].toString() != "recordingComplete")
                return;

            lastCompleteAt = Clock::now().time_since_epoch().count();
            ++completes;
        }, nullptr };
        std::unique_ptr<MainWindow> window;
        bool deviceOpen = false;
        juce::StringArray ownInputs;
    };
} // namespace

static void BM_RecordingStopSixteenAudioTracks (benchmark::State& state)
{
    const auto ownInputs = state.range (0) != 0;
    RecordingSession session (ownInputs ? 2 * trackCount : 2);

    if (! session.deviceOpen || (ownInputs && session.ownInputs.size() < trackCount))
    {
        state.SkipWithError ("the simulated device did not open with its inputs");
        return;
    }

    state.SetLabel (ownInputs ? "each track its own input" : "every track the same input");

    std::vector<double> lastEventMs, replyMs, cpuMs;

    for (auto _ : state)
    {
        session.prepareTracks();
        session.call ("recording.start");

        if (! session.window->getWorkstation().getRecordingManager().isRecording())
        {
            state.SkipWithError ("the take did not start");
            return;
        }

        const auto from = session.transportSeconds();

        if (! pumpUntil ([&] { return session.transportSeconds() >= from + takeSeconds; }))
        {
            state.SkipWithError ("the transport did not move");
            return;
        }

        session.completes = 0;
        const auto cpuBefore = bench::threadCpuMs();
        const auto request = Clock::now();
        session.call ("recording.stop");
        const auto replied = Clock::now();

        if (! pumpUntil ([&] { return session.completes.load() >= trackCount; }))
        {
            state.SkipWithError ("not every track announced its take");
            return;
        }

        cpuMs.push_back (bench::threadCpuMs() - cpuBefore);
        const auto last = Clock::time_point (Clock::duration (session.lastCompleteAt.load()));
        lastEventMs.push_back (std::chrono::duration<double, std::milli> (last - request).count());
        replyMs.push_back (std::chrono::duration<double, std::milli> (replied - request).count());
        state.SetIterationTime (lastEventMs.back() / 1000.0);

        // The final peaks are computed on a worker after the events; let them finish
        // before the session is replaced, so the next take starts from a quiet machine.
        juce::MessageManager::getInstance()->runDispatchLoopUntil (300);
    }

    std::vector<double> sorted = lastEventMs;
    std::sort (sorted.begin(), sorted.end());
    state.counters["last_event_median_ms"] = sorted[sorted.size() / 2];
    state.counters["last_event_max_ms"] = sorted.back();
    std::sort (replyMs.begin(), replyMs.end());
    state.counters["reply_median_ms"] = replyMs[replyMs.size() / 2];
    std::sort (cpuMs.begin(), cpuMs.end());
    state.counters["message_thread_cpu_median_ms"] = cpuMs[cpuMs.size() / 2];
}
BENCHMARK (BM_RecordingStopSixteenAudioTracks)->Arg (1)->Arg (0)->UseManualTime()->Iterations (8)->Unit (benchmark::kMillisecond);
