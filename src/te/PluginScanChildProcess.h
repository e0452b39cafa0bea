#pragma once

#include <juce_events/juce_events.h>

namespace te
{

/** The worker side of out-of-process plug-in scanning. A process started with
    "--PluginScan:<pipe>" connects back to the scanning process through it and
    answers its scan requests; a crash while loading a plug-in then ends only
    this worker. */
class PluginScanChildProcess final : public juce::ChildProcessWorker
{
public:
    PluginScanChildProcess() = default;

    static constexpr const char* commandLineUid = "PluginScan";

    void handleMessageFromCoordinator (const juce::MemoryBlock&) override;
    void handleConnectionLost() override;
};

} // namespace te
