#pragma once

#include "bridge/commands/ChooserCommands.h"

#include <functional>
#include <memory>

namespace ostrevane::app
{

class Workstation;

/** The dialog commands' host: the file dialogs (the headless page's when it drives the
    process, else the desktop's), the one dialog open now, the folders and files the user
    hands over, the plug-in search folders and the renders in use.

    The dialog parent is asked for when a save dialog opens (null: none). */
class FileChoosers final : public bridge::ChooserCommandHost
{
public:
    FileChoosers (Workstation& owner, std::function<juce::Component*()> dialogParent);
    ~FileChoosers() override;

    platform::FileDialogs& fileDialogs() override;
    void keepFileChooser (std::unique_ptr<platform::ActiveDialog> dialog) override   { fileChooser = std::move (dialog); }
    juce::Component* saveDialogParent() override;
    KnownFolders knownFolders() override;
    void replaceSelectedMidiFiles (const juce::StringArray& paths) override;
    void grantLocalPath (const juce::String& path) override;
    pluginscan::PluginScanner& scanner() override;
    void usePluginSearchFolders (const juce::StringArray& folders) override;
    juce::var describePluginSearchFolders() override;
    void emitEvent (const juce::String& event, const juce::var& data) override;
    std::shared_ptr<void> markRenderInUse (const juce::String& path) override;
    void deletePendingRenders() override;

    /** The teardown abandons the dialog open now. */
    void abandonOpenDialog()                          { fileChooser.reset(); }

private:
    Workstation& workstation;
    std::function<juce::Component*()> dialogParent;
    std::unique_ptr<platform::FileDialogs> dialogs;
    std::unique_ptr<platform::ActiveDialog> fileChooser;
};

} // namespace ostrevane::app
