#pragma once

#include "base/JsonWriter.h"
#include "services/FileService.h"
#include "support/ScratchFolder.h"

#include <memory>

namespace ostrevane::test
{

/** A file service whose home, XDG folders and temporary folder lie in a scratch folder. */
struct FileServiceFixture
{
    explicit FileServiceFixture (services::FileService::Hooks hooks = {})
        : home (scratch.file ("home")),
          temporary (scratch.file ("tmp"))
    {
        home.createDirectory();
        temporary.createDirectory();
        service = std::make_unique<services::FileService> (KnownFolders ({ { "HOME", home.getFullPathName() } }), temporary, std::move (hooks));
    }

    juce::String path (const juce::String& relative) const   { return scratch.root.getFullPathName() + "/" + relative; }
    juce::String inDocuments (const juce::String& name) const { return service->getDocumentsRoot().getChildFile (name).getFullPathName(); }
    juce::String inAppData (const juce::String& name) const   { return service->getAppDataRoot().getChildFile (name).getFullPathName(); }

    ScratchFolder scratch;
    juce::File home, temporary;
    std::unique_ptr<services::FileService> service;
};

/** A command's answer as compact JSON text, for exact comparisons. */
inline juce::String json (const juce::var& value)
{
    return json::toString (value, json::Layout::compact);
}

} // namespace ostrevane::test
