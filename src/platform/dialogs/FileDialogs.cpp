/*
 * Shows a file dialog request in one of two ways: JuceFileDialogs opens a real chooser, while
 * HeadlessFileDialogs hands a description of it to writeLine and waits for answer(). Either way
 * launch returns an ActiveDialog that stands for the dialog, and destroying it abandons the
 * request. The chosen paths come back through Done as a list of strings. The headless variant
 * tracks one dialog at a time in open, which it shares with that dialog's Token.
 */
#include "platform/dialogs/FileDialogs.h"

#include <iostream>

namespace ostrevane::platform
{

const char* dialogModeName (DialogRequest::Mode mode)
{
    switch (mode)
    {
        case DialogRequest::Mode::openFolder: return "openFolder";
        case DialogRequest::Mode::saveFile:   return "saveFile";
        // Leaves the switch to share the final return with values outside the enum.
        case DialogRequest::Mode::openFiles:  break;
    }

    return "openFiles";
}

juce::var describeDialogRequest (const DialogRequest& request)
{
    auto* dialog = new juce::DynamicObject();
    dialog->setProperty ("title", request.title);
    dialog->setProperty ("mode", dialogModeName (request.mode));
    dialog->setProperty ("patterns", request.patterns);
    dialog->setProperty ("start", request.start.getFullPathName());
    dialog->setProperty ("multiple", request.multiple);
    dialog->setProperty ("warnOverwrite", request.warnOverwrite);
    // The var takes a counted reference to the object, so nothing here has to delete it.
    return juce::var (dialog);
}

//==============================================================================
namespace
{
    bool hasNativeDialogTool()
    {
        // Empty and relative PATH entries are skipped, since juce::File expects an absolute path.
        for (const auto* tool : { "zenity", "kdialog" })
            for (const auto& folder : juce::StringArray::fromTokens (juce::SystemStats::getEnvironmentVariable ("PATH", {}), ":", {}))
                if (folder.startsWithChar ('/') && juce::File (folder).getChildFile (tool).existsAsFile())
                    return true;

        return false;
    }

    class JuceDialog final : public ActiveDialog
    {
    public:
        JuceDialog (const DialogRequest& request, FileDialogs::Done done)
            : chooser (request.title, request.start, request.patterns, true, false, request.parent)
        {
            using F = juce::FileBrowserComponent;
            int flags = 0;

            switch (request.mode)
            {
                case DialogRequest::Mode::openFiles:  flags = F::openMode | F::canSelectFiles; break;
                case DialogRequest::Mode::openFolder: flags = F::openMode | F::canSelectDirectories; break;
                case DialogRequest::Mode::saveFile:   flags = F::saveMode | F::canSelectFiles; break;
            }

            if (request.multiple)
                flags |= F::canSelectMultipleItems;

            if (request.warnOverwrite)
                flags |= F::warnAboutOverwriting;

            // The framework starts zenity in the dialog's folder by moving the whole
            // program there; the program's own working folder is put back once the
            // dialog has started (it keeps the folder it was started in).
            const auto workingFolder = juce::File::getCurrentWorkingDirectory();

            // A cancelled dialog has no results, so done then gets an empty list.
            chooser.launchAsync (flags, [d = std::move (done)] (const juce::FileChooser& fc)
            {
                juce::StringArray paths;
                for (const auto& file : fc.getResults())
                    paths.add (file.getFullPathName());
                d (paths);
            });

            workingFolder.setAsCurrentWorkingDirectory();
        }

    private:
        // Lives as long as this object, so the caller must keep the ActiveDialog until done has
        // been called.
        juce::FileChooser chooser;
    };
} // namespace

std::unique_ptr<ActiveDialog> JuceFileDialogs::launch (const DialogRequest& request, Done done)
{
    // Looked up once per process, so the message appears at most once. The result changes no
    // choice here: a JuceDialog is made either way.
    static const bool nativeTool = []
    {
        const auto found = hasNativeDialogTool();
        if (! found)
            std::cout << "[Ostrevane][dialogs] neither zenity nor kdialog is installed; using the built-in file dialog" << std::endl;
        return found;
    }();

    juce::ignoreUnused (nativeTool);
    return std::make_unique<JuceDialog> (request, std::move (done));
}

//==============================================================================
struct HeadlessFileDialogs::Pending
{
    FileDialogs::Done done;
};

class HeadlessFileDialogs::Token final : public ActiveDialog
{
public:
    Token (HeadlessFileDialogs& o, std::shared_ptr<Pending> p) : owner (o), pending (std::move (p)) {}

    // The comparison spares a newer dialog that has since taken this one's place in open.
    ~Token() override
    {
        // Abandoned: its answer, if one comes, finds no dialog.
        if (owner.open == pending)
            owner.open = nullptr;
    }

private:
    // The destructor uses this reference, so the HeadlessFileDialogs must outlive its tokens.
    HeadlessFileDialogs& owner;
    std::shared_ptr<Pending> pending;
};

HeadlessFileDialogs::HeadlessFileDialogs (WriteLine w) : writeLine (std::move (w)) {}
HeadlessFileDialogs::~HeadlessFileDialogs() = default;

std::unique_ptr<ActiveDialog> HeadlessFileDialogs::launch (const DialogRequest& request, Done done)
{
    // Set before the line is written, so an answer that comes at once finds it. Launching again
    // replaces an unanswered dialog, whose done is then never called.
    open = std::make_shared<Pending> (Pending { std::move (done) });

    auto* line = new juce::DynamicObject();
    line->setProperty ("dialog", describeDialogRequest (request));

    if (writeLine != nullptr)
        writeLine (juce::var (line));

    return std::make_unique<Token> (*this, open);
}

void HeadlessFileDialogs::answer (const juce::var& result)
{
    if (open == nullptr)
    {
        std::cerr << "[Ostrevane][webview] headless page ignored a dialog result: no dialog is open" << std::endl;
        return;
    }

    // Anything but an array, such as a null result, leaves the list empty, while ["/a", "/b"]
    // gives two paths.
    juce::StringArray files;

    if (auto* paths = result.getArray())
        for (const auto& path : *paths)
            files.add (path.toString());

    // The dialog is closed before its completion runs, which may open the next one.
    const auto pending = std::exchange (open, nullptr);
    // The local pointer keeps the callback alive while it runs, even if it destroys the Token.
    pending->done (files);
}

} // namespace ostrevane::platform
