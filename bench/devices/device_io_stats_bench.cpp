/*
 * Times one recorder's bookkeeping for scripted packets: every drain is a begin call, four packet
 * calls and an end call, and the recorder's state builds up across iterations.
 */
#include "te/devices/DeviceIoStats.h"

#include <benchmark/benchmark.h>

namespace
{
using namespace te::deviceio;

/** 1,000,000 scripted capture packets: drains of four packets, a discontinuity every 97th. */
void BM_DeviceIoStatsMillionPackets (benchmark::State& state)
{
    DeviceIoStatsRecorder recorder (DeviceIoStatsRecorder::Mode::shared, 10000000);
    // Declared outside the loop with the ticks, so a new iteration continues the stream instead of
    // jumping back.
    std::uint64_t position = 0;
    std::int64_t ticks = 1;

    for (auto _ : state)
    {
        for (int i = 0; i < 1000000; i += 4)
        {
            recorder.beginCaptureDrain (DeviceIoStatsRecorder::DrainKind::outputLoop, ticks += 100000);

            for (int k = 0; k < 4; ++k)
            {
                DeviceIoStatsRecorder::Packet p;
                p.frames = 480;
                p.devicePosition = position;
                // Only the flag signals a break: the position still advances by 480 without a gap.
                p.discontinuity = (i + k) % 97 == 0;
                p.ageMicros = 900;
                position += 480;
                recorder.capturePacket (p, 1 << 20);
            }

            // 1920 is the drain's four packets of 480 frames.
            recorder.endCaptureDrain (1920, 4096);
        }
    }

    benchmark::DoNotOptimize (recorder.getStats().capture.packets.load());
}
BENCHMARK (BM_DeviceIoStatsMillionPackets)->Unit (benchmark::kMillisecond);
} // namespace
