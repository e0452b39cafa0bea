#include "te/PluginScanChildProcess.h"

#include <unistd.h>

namespace te
{

namespace
{
    juce::MemoryBlock toMessage (const juce::XmlElement& xml)
    {
        const auto text = xml.toString (juce::XmlElement::TextFormat().singleLine().withoutHeader());
        return { text.toRawUTF8(), text.getNumBytesAsUTF8() };
    }
}

// Every start makes one of these to see whether it is a worker; the formats are made
// only by a worker's first request (JUCE's LV2 format reads every installed bundle).
PluginScanChildProcess::PluginScanChildProcess() = default;

PluginScanChildProcess::~PluginScanChildProcess() = default;

void PluginScanChildProcess::handleConnectionMade()
{
    // The scanner needs the process id to end a worker stuck inside a plug-in.
    juce::XmlElement hello ("SCANWORKER");
    hello.setAttribute ("pid", (int) ::getpid());
    sendMessageToCoordinator (toMessage (hello));
}

std::unique_ptr<juce::XmlElement> PluginScanChildProcess::answer (juce::AudioPluginFormatManager& formatManager,
                                                                  const juce::XmlElement& request)
{
    auto reply = std::make_unique<juce::XmlElement> ("SCANRESULT");
    reply->setAttribute ("id", request.getStringAttribute ("id"));

    const auto formatName = request.getStringAttribute ("format");
    const auto fileOrIdentifier = request.getStringAttribute ("fileOrIdentifier");

    for (auto* format : formatManager.getFormats())
    {
        if (format->getName() != formatName)
            continue;

        juce::OwnedArray<juce::PluginDescription> found;
        format->findAllTypesForFile (found, fileOrIdentifier);

        for (auto* desc : found)
            reply->addChildElement (desc->createXml().release());
    }

    return reply;
}

void PluginScanChildProcess::handleMessageFromCoordinator (const juce::MemoryBlock& message)
{
    // Arrives on the connection's thread; plug-ins are loaded on the message thread.
    auto request = juce::parseXML (message.toString());

    if (request == nullptr || ! request->hasTagName ("SCANREQUEST"))
        return;

    std::shared_ptr<juce::XmlElement> shared (request.release());
    juce::WeakReference<PluginScanChildProcess> self (this);

    juce::MessageManager::callAsync ([self, shared]
    {
        auto* worker = self.get();

        if (worker == nullptr)
            return;

        if (worker->formats.getNumFormats() == 0)
            worker->formats.addDefaultFormats();

        worker->sendMessageToCoordinator (toMessage (*answer (worker->formats, *shared)));
    });
}

void PluginScanChildProcess::handleConnectionLost()
{
    // The scanning process went away: nothing is left to serve.
    juce::JUCEApplicationBase::quit();
}

} // namespace te
