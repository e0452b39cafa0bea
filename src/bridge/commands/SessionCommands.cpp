#include "bridge/commands/SessionCommands.h"

#include "base/JsonReader.h"
#include "base/PathPolicy.h"
#include "bridge/BridgeMessages.h"
#include "bridge/commands/RequestResourceCommands.h"

namespace ostrevane::bridge
{

int readSessionGeneration (const juce::var& params)
{
    if (params.isObject() && params.hasProperty ("generation"))
        return static_cast<int> (params["generation"]);

    return -1;
}

HydrationResourceRead readHydrationResource (const juce::File& file)
{
    HydrationResourceRead read;

    if (file.getFullPathName().isEmpty() || file.isDirectory() || ! file.existsAsFile())
    {
        read.error = makeBridgeError ("IO", "Hydration resource not found.");
        return read;
    }

    const auto size = file.getSize();

    if (size < 1 || size > maxResourceBytes)
    {
        file.deleteFile();
        read.error = makeBridgeError ("VALIDATION", "Hydration resource size is invalid.");
        return read;
    }

    const auto text = file.loadFileAsString();
    file.deleteFile();
    read.document = json::parse (text).value;
    return read;
}

juce::String prepareProjectFolder (const juce::String& sessionFilePath)
{
    if (sessionFilePath.isEmpty())
        return "The session project path is empty.";

    const auto folder = paths::toFile (sessionFilePath).getParentDirectory().getChildFile ("audio-files");
    const auto result = folder.createDirectory();

    if (result.failed())
        return "Failed to create the session audio-files directory: " + result.getErrorMessage();

    return {};
}

} // namespace ostrevane::bridge
