#pragma once

#include "bridge/MethodRegistry.h"
#include "pluginscan/PluginScanner.h"
#include "platform/dialogs/FileDialogs.h"

#include <memory>

namespace ostrevane
{
class KnownFolders;
}
namespace ostrevane::services { class FileService; }

/** The commands that open the desktop's file and folder dialogs: "fs.chooseDirectory",
    "fs.chooseProjectFile", "fs.saveFileDialog" (answered at once, their outcome later as
    an event), "fs.chooseAudioFiles", "fs.chooseMidiFiles" and "plugins.addSearchFolder"
    (long commands answered when the dialog closes), and the blocked plug-in list. */
namespace ostrevane::bridge
{

/** What the dialog commands need from the window that owns the page; message thread. */
class ChooserCommandHost
{
public:
    virtual ~ChooserCommandHost() = default;

    virtual platform::FileDialogs& fileDialogs() = 0;

    /** Keeps the window's one dialog; the one it replaces is destroyed (abandoned). */
    virtual void keepFileChooser (std::unique_ptr<platform::ActiveDialog>) = 0;

    /** The window a save dialog belongs to. */
    virtual juce::Component* saveDialogParent() = 0;

    virtual KnownFolders knownFolders() = 0;

    /** The MIDI files the resource provider serves as selected, replaced whole. */
    virtual void replaceSelectedMidiFiles (const juce::StringArray& paths) = 0;

    /** Adds a session file to the paths the resource provider serves (once). */
    virtual void grantLocalPath (const juce::String& path) = 0;

    virtual pluginscan::PluginScanner& scanner() = 0;

    /** Saves the search folders in the settings and hands them to the scanner. */
    virtual void usePluginSearchFolders (const juce::StringArray& folders) = 0;

    /** {"folders", "standardFolders", "formats"} of the scanner's folders. */
    virtual juce::var describePluginSearchFolders() = 0;

    virtual void emitEvent (const juce::String& event, const juce::var& data) = 0;

    /** Keeps a render the save dialog copies out of the renders clean-up while the
        returned mark lives; any thread may let go of the mark. */
    virtual std::shared_ptr<void> markRenderInUse (const juce::String& path) = 0;

    /** Deletes the queued renders nothing uses any more; any thread. */
    virtual void deletePendingRenders() = 0;
};

/** The most search folders "plugins.addSearchFolder" lists. */
inline constexpr int maxPluginSearchFolders = 32;

/** "added", "already_listed", "too_many" or "not_a_folder" for a chosen folder against
    the listed ones. Only an absolute path naming an existing folder is a folder; paths
    are compared exactly (two folders differing in letter case are two folders). */
juce::String pluginFolderStatus (const juce::String& chosen, const juce::StringArray& listed);

/** The file-import answer of a dialog's paths: {"files": [{"path", "name"}]} with the
    paths that name existing files (not folders), and "cancelled": true when none. */
juce::var describeChosenFiles (const juce::StringArray& paths);

/** The file service's allowed root of a chosen session path: the path itself when it
    names a folder, else its parent ("/" for a file at the root). */
juce::String allowedRootOfChosenPath (const juce::String& path);

/** One save of "fs.saveFileDialog", as its write job runs it. */
struct SaveRequest
{
    juce::String base64, sourcePath, saveRequestId;
};

/** Writes the save's bytes (base64 mode) or copies its source (copy mode) to target
    through a temporary sibling, and answers {"success", "sha256"}: "sha256" is the
    64 lower-case hex digits of the target once saved, else "". */
juce::var writeChosenSaveFile (const SaveRequest& request, const juce::File& target, services::FileService& files);

/** The rows served here: of the plug-in family ("plugins.addSearchFolder") and of the
    file family (the five dialogs). */
std::span<const MethodRow> pluginFolderRows();
std::span<const MethodRow> fileDialogRows();

} // namespace ostrevane::bridge
