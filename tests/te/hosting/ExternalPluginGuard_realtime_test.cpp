#include "realtime/RealtimeCounting.h"

#include "support/InstanceDouble.h"
#include "support/ScratchFolder.h"
#include "support/Waiting.h"
#include "te/Edit.h"
#include "te/Engine.h"
#include "te/graph/RealtimeThread.h"
#include "te/hosting/ExternalPlugin.h"

#include <gtest/gtest.h>

#include <limits>
#include <thread>

namespace
{
struct LogLines : juce::Logger
{
    LogLines()                                          { juce::Logger::setCurrentLogger (this); }
    ~LogLines() override                                { juce::Logger::setCurrentLogger (nullptr); }
    void logMessage (const juce::String& m) override    { const juce::ScopedLock sl (lock); lines.add (m); }

    int count (const juce::String& text) const
    {
        const juce::ScopedLock sl (lock);
        int n = 0;

        for (const auto& line : lines)
            n += line.contains (text) ? 1 : 0;

        return n;
    }

    juce::CriticalSection lock;
    juce::StringArray lines;
};
} // namespace

// A plug-in that blows up on the audio thread, block after block: each block becomes
// silence there without an allocation or a lock (nothing is posted to the message queue,
// whose lock a post takes), and the message thread, polling, logs it once; the count
// the insert's telemetry reads is every silenced block.
TEST (ExternalPluginGuard, OutputThatIsNoSignalIsSilencedOnTheAudioThreadWithoutAllocatingOrLocking)
{
   #if ! OSTREVANE_COUNTS_REALTIME_USE
    GTEST_SKIP() << "sanitizer builds count with their own allocator";
   #endif

    ostrevane::test::ScopedScratchHome home;
    juce::ScopedJuceInitialiser_GUI juceInit;
    te::Engine engine { nullptr, nullptr, nullptr };
    auto& manager = engine.getPluginManager();
    auto edit = te::Edit::createEmptyEdit ({ engine, {}, {} });

    const auto description = ostrevane::test::describeDouble ("Blows Up", "VST3", "/nowhere/blows-up.vst3", 0x0b11);
    manager.knownPluginList.addType (description);

    const ostrevane::test::WritesAValueHook hook (manager);

    LogLines log;
    auto created = edit->getPluginCache().createNewPlugin (te::ExternalPlugin::create (engine, description));
    auto* plugin = dynamic_cast<te::ExternalPlugin*> (created.get());
    ASSERT_TRUE (plugin != nullptr && plugin->isInstanceLoaded() && hook.made != nullptr);
    plugin->baseClassInitialise ({ te::TimePosition(), 48000.0, 256 });

    juce::AudioBuffer<float> buffer (2, 256);
    te::PluginRenderContext rc;
    rc.destBuffer = &buffer;
    rc.destBufferChannels = juce::AudioChannelSet::stereo();
    rc.bufferNumSamples = 256;

    const auto inf = std::numeric_limits<float>::infinity();
    const float blowUps[] { std::numeric_limits<float>::quiet_NaN(), inf, -inf, 1.7e35f };
    constexpr int blocksEach = 50;
    const juce::String notice = "Blows Up produced output that is not a signal";
    float heard = 0.0f;

    const auto playOnAnAudioThread = [&]
    {
        ostrevane::test::realtime::Counting counting;

        std::thread audio ([&]
        {
            const te::RealtimeThread::Scope realtime;

            for (const auto value : blowUps)
            {
                hook.made->value = value;

                for (int i = 0; i < blocksEach; ++i)
                {
                    plugin->applyToBuffer (rc);
                    heard = std::max (heard, buffer.getMagnitude (0, 256));
                }
            }
        });

        audio.join();
        return counting.stop();
    };

    const auto first = playOnAnAudioThread();
    EXPECT_EQ (first.allocations, 0);
    EXPECT_EQ (first.locks, 0);
    EXPECT_EQ (heard, 0.0f);
    EXPECT_EQ (plugin->getNumSilencedBlocks(), (juce::int64) (std::size (blowUps) * blocksEach));

    ASSERT_TRUE (ostrevane::test::pumpUntil ([&] { return log.count (notice) > 0; }));

    // Blowing up again later says nothing more.
    const auto again = playOnAnAudioThread();
    EXPECT_EQ (again.locks, 0);
    EXPECT_EQ (plugin->getNumSilencedBlocks(), (juce::int64) (2 * std::size (blowUps) * blocksEach));

    // Two turns of a timer at the relay's interval, started after the blocks: the
    // relay's own poll, due sooner, has run by then.
    struct Turns : juce::Timer
    {
        std::atomic<int> n { 0 };
        void timerCallback() override   { ++n; }
    } turns;

    turns.startTimer (te::ParameterChangeRelay::pollIntervalMs);
    ASSERT_TRUE (ostrevane::test::pumpUntil ([&] { return turns.n >= 2; }));
    turns.stopTimer();
    EXPECT_EQ (log.count (notice), 1) << log.lines.joinIntoString ("\n");

    plugin->baseClassDeinitialise();
}
