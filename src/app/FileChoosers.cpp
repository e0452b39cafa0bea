/*
 * Gives the chooser commands one place to reach dialogs, folders, the scanner and renders. Most
 * calls pass straight on to the workstation or to the render helpers; what this class holds itself
 * is the dialog provider, built on first use, and the dialog now open. With a headless page,
 * dialog requests go out through the page and answers come back through a handler, which the
 * destructor takes off again.
 */
#include "app/FileChoosers.h"

#include "app/PluginSearchFolders.h"
#include "app/Workstation.h"
#include "platform/webview/HeadlessPage.h"
#include "render/TempRenders.h"

namespace ostrevane::app
{

namespace temprender = render::temprender;

using pluginscan::PluginScanner;
using pluginscan::savePluginSearchFolders;

FileChoosers::FileChoosers (Workstation& owner, std::function<juce::Component*()> parent)
    : workstation (owner), dialogParent (std::move (parent))
{
}

FileChoosers::~FileChoosers()
{
    // The headless page outlives the dialogs: its answers must not reach them.
    if (auto* page = dynamic_cast<platform::HeadlessPage*> (workstation.getWebViewFactory()); page != nullptr && dialogs != nullptr)
        page->setDialogResultHandler (nullptr);
}

platform::FileDialogs& FileChoosers::fileDialogs()
{
    // The kind is chosen once, by the view factory found at the first call, and kept for the life
    // of this object.
    if (dialogs == nullptr)
    {
        // The headless page (with or without native windows) shows the dialog as a
        // protocol line and takes the user's answer from its input.
        if (auto* page = dynamic_cast<platform::HeadlessPage*> (workstation.getWebViewFactory()); page != nullptr)
        {
            auto headlessDialogs = std::make_unique<platform::HeadlessFileDialogs> ([page] (const juce::var& line) { page->writeProtocolLine (line); });
            // The handler holds a bare pointer to the dialogs that this object owns, so it must be
            // cleared before they are destroyed.
            page->setDialogResultHandler ([d = headlessDialogs.get()] (const juce::var& result) { d->answer (result); });
            dialogs = std::move (headlessDialogs);
        }
        else
        {
            dialogs = std::make_unique<platform::JuceFileDialogs>();
        }
    }

    return *dialogs;
}

juce::Component* FileChoosers::saveDialogParent()
{
    return dialogParent != nullptr ? dialogParent() : nullptr;
}

KnownFolders FileChoosers::knownFolders()
{
    return KnownFolders::fromProcessEnvironment();
}

void FileChoosers::replaceSelectedMidiFiles (const juce::StringArray& paths)
{
    workstation.getResourceProvider().replaceSelectedMidiFiles (paths);
}

void FileChoosers::grantLocalPath (const juce::String& path)
{
    workstation.getResourceProvider().grantLocalPath (path);
}

PluginScanner& FileChoosers::scanner()
{
    return workstation.getPluginScanner();
}

void FileChoosers::usePluginSearchFolders (const juce::StringArray& folders)
{
    // The folders are saved as well as given to the running scanner, so the stored setting and the
    // live scan use the same list.
    savePluginSearchFolders (folders);
    workstation.getPluginScanner().setSearchFolders (folders);
}

juce::var FileChoosers::describePluginSearchFolders()
{
    return pluginscan::describePluginSearchFolders (workstation.getPluginScanner());
}

void FileChoosers::emitEvent (const juce::String& event, const juce::var& data)
{
    workstation.emitEvent (event, data);
}

std::shared_ptr<void> FileChoosers::markRenderInUse (const juce::String& path)
{
    // The caller holds the returned token for as long as the render is in use.
    return temprender::makeScopedInUse (path);
}

void FileChoosers::deletePendingRenders()
{
    temprender::deletePendingRenders (temprender::pendingDeletions(), temprender::rendersFolder());
}

} // namespace ostrevane::app
