#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>

namespace ostrevane::platform
{

/** One native file or folder dialog, as a command asks for it. */
struct DialogRequest
{
    enum class Mode { openFiles, openFolder, saveFile };

    Mode mode = Mode::openFiles;
    juce::String title, patterns;        ///< patterns: "*.wav;*.aif", empty for none
    juce::File start;                    ///< the starting folder, or for a save the folder joined with the suggested name
    bool multiple = false, warnOverwrite = false;
    juce::Component* parent = nullptr;   ///< the window a save dialog belongs to; null for none
};

/** "openFiles", "openFolder" or "saveFile". */
const char* dialogModeName (DialogRequest::Mode);

/** An open dialog. Destroying it abandons the dialog: its completion is never called. */
class ActiveDialog
{
public:
    virtual ~ActiveDialog() = default;
};

/** Opens the desktop's file dialogs, asynchronously; message thread only. done runs
    on the message thread with the full paths chosen (empty when the user cancelled),
    at most once, and never after the ActiveDialog has been destroyed. The paths are
    texts as the dialog gave them: callers check them (a path need not exist, nor be
    absolute). */
class FileDialogs
{
public:
    using Done = std::function<void (const juce::StringArray& paths)>;

    virtual ~FileDialogs() = default;
    virtual std::unique_ptr<ActiveDialog> launch (const DialogRequest&, Done done) = 0;
};

/** The desktop's own dialog through juce::FileChooser (zenity or kdialog, started with
    an argument array; JUCE's own dialog when neither is installed, logged once). */
class JuceFileDialogs final : public FileDialogs
{
public:
    std::unique_ptr<ActiveDialog> launch (const DialogRequest&, Done done) override;
};

/** The dialogs of a process without a display: each opening writes
    {"dialog": {"title", "mode", "patterns", "start", "multiple", "warnOverwrite"}} and
    the dialog waits for answer() ({"dialogResult": [paths] | null} on the page's
    input). A later dialog replaces an open one. */
class HeadlessFileDialogs final : public FileDialogs
{
public:
    using WriteLine = std::function<void (const juce::var&)>;

    explicit HeadlessFileDialogs (WriteLine writeLine);
    ~HeadlessFileDialogs() override;

    std::unique_ptr<ActiveDialog> launch (const DialogRequest&, Done done) override;

    /** The user closes the open dialog: an array of paths, or null to cancel. Without
        an open dialog the answer is ignored with a console notice. */
    void answer (const juce::var& result);

    bool hasOpenDialog() const noexcept   { return open != nullptr; }

private:
    struct Pending;
    class Token;

    WriteLine writeLine;
    std::shared_ptr<Pending> open;
};

/** The request as the headless page writes it (keys in the protocol's order). */
juce::var describeDialogRequest (const DialogRequest&);

} // namespace ostrevane::platform
