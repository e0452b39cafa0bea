#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

namespace te
{

/** The worker side of out-of-process plug-in scanning. A process started with
    "--PluginScan:<pipe>" connects back to the scanning process through it and
    answers its scan requests; a crash while loading a plug-in then ends only
    this worker.

    The conversation, one XML element per message:
        worker, once connected:   <SCANWORKER pid="..."/>
        scanner:                  <SCANREQUEST id="n" format="VST3" fileOrIdentifier="..."/>
        worker:                   <SCANRESULT id="n"> <PLUGIN .../> ... </SCANRESULT>
    A request is answered on the worker's message thread, where plug-in formats expect
    to load plug-ins, with what the format's findAllTypesForFile found (an unknown format
    finds nothing).
*/
class PluginScanChildProcess final : public juce::ChildProcessWorker
{
public:
    PluginScanChildProcess();
    ~PluginScanChildProcess() override;

    static constexpr const char* commandLineUid = "PluginScan";

    void handleConnectionMade() override;
    void handleMessageFromCoordinator (const juce::MemoryBlock&) override;
    void handleConnectionLost() override;

    /** The plug-in formats made so far: none until the first request. */
    int formatsMade() const noexcept    { return formats.getNumFormats(); }

    /** Message-thread side of a request; answers the XML that goes back. */
    static std::unique_ptr<juce::XmlElement> answer (juce::AudioPluginFormatManager&, const juce::XmlElement& request);

private:
    juce::AudioPluginFormatManager formats;

    JUCE_DECLARE_WEAK_REFERENCEABLE (PluginScanChildProcess)
    JUCE_DECLARE_NON_COPYABLE (PluginScanChildProcess)
};

} // namespace te
