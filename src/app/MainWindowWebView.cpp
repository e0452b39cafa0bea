#include "app/MainWindow.h"

#include "app/LifecycleLog.h"
#include "bridge/BridgeBookkeeping.h"
#include "bridge/ResourcePaths.h"
#include "diagnostics/DiagnosticManager.h"
#include "profiling/PerformanceProfiler.h"

namespace ostrevane
{

//==============================================================================
MainWindow::WebViewHost::WebViewHost()
{
    setOpaque (true);
}

void MainWindow::WebViewHost::setContent (juce::Component* newContent)
{
    content = newContent;

    if (content != nullptr)
    {
        content->setVisible (true);
        addAndMakeVisible (content);
        resized();
    }
}

void MainWindow::WebViewHost::setBackgroundColour (juce::Colour colour)
{
    if (colour != backgroundColour)
    {
        backgroundColour = colour;
        repaint();
    }
}

void MainWindow::WebViewHost::paint (juce::Graphics& g)
{
    g.fillAll (backgroundColour);
}

void MainWindow::WebViewHost::resized()
{
    if (content != nullptr && ! layoutDeferred)
        content->setBounds (getLocalBounds());
}

//==============================================================================
namespace
{
    // "plugin-window.html" with its query parameters in the order given, each name and
    // value escaped the way a URL's parameters are.
    juce::String pluginWindowPage (std::initializer_list<std::pair<const char*, juce::String>> parameters)
    {
        juce::String query;
        for (const auto& [name, value] : parameters)
            query << (query.isEmpty() ? "?" : "&") << juce::URL::addEscapeChars (name, true)
                  << "=" << juce::URL::addEscapeChars (value, true);
        return "plugin-window.html" + query;
    }
}

juce::String MainWindow::pluginWindowPageAddress (const juce::String& surface, const juce::String& insertId)
{
    return pluginWindowPage ({ { "ostrevaneSurface", surface }, { "insertId", insertId } });
}

juce::String MainWindow::midiEditorPageAddress (const juce::String& trackId)
{
    return pluginWindowPage ({ { "ostrevaneSurface", "midi-editor" }, { "trackId", trackId } });
}

juce::String MainWindow::midiToolPageAddress (const juce::String& tool, const juce::String& trackId)
{
    return pluginWindowPage ({ { "ostrevaneSurface", "midi-tool" }, { "tool", tool }, { "trackId", trackId } });
}

juce::String MainWindow::automationPageAddress()
{
    return pluginWindowPage ({ { "ostrevaneSurface", "automation" } });
}

//==============================================================================
void MainWindow::reportNativeFileDrag (const juce::String& phase, const juce::StringArray& paths, int clientX, int clientY)
{
    if (phase != "move")
        consoleLine ("[native-file-drop] phase=" + phase + " paths=" + juce::String (paths.size())
                     + " x=" + juce::String (clientX) + " y=" + juce::String (clientY));

    if (phase != "drop")
    {
        auto* data = new juce::DynamicObject();
        data->setProperty ("phase", phase);
        data->setProperty ("clientX", clientX);
        data->setProperty ("clientY", clientY);
        emitEvent ("nativeAudioFileDrag", juce::var (data));
        return;
    }

    juce::Array<juce::var> files;

    for (auto& path : paths)
    {
        const bool midi = bridge::isMidiFileExtension (path);
        const juce::File file (path);

        if (path.isEmpty() || ! (midi || bridge::isAudioFileExtension (path)) || ! file.existsAsFile())
            continue;

        if (midi)
            resourceProvider().addDroppedMidiFile (file.getFullPathName());

        auto* entry = new juce::DynamicObject();
        entry->setProperty ("path", file.getFullPathName());
        entry->setProperty ("name", file.getFileName());
        files.add (juce::var (entry));
    }

    if (files.isEmpty())
        return;

    auto* data = new juce::DynamicObject();
    data->setProperty ("dropId", juce::Uuid().toString());
    data->setProperty ("files", files);
    data->setProperty ("clientX", clientX);
    data->setProperty ("clientY", clientY);
    emitEvent ("nativeAudioFilesDropped", juce::var (data));
}

void MainWindow::showMessageBox (const juce::String& title, const juce::String& message,
                                 const juce::StringArray& buttons, std::function<void (int)> onResult)
{
    // Without a display there is nobody to ask: the question is logged and stays open.
    if (headless)
    {
        lifecycleLine ("[Ostrevane][webview] dialog: " + title);
        return;
    }

    activeMessageBox = std::make_unique<juce::AlertWindow> (title, message, juce::MessageBoxIconType::WarningIcon, this);

    // Return picks the first button, Escape the last; results: first = 1, last = 0.
    for (int i = 0; i < buttons.size(); ++i)
    {
        const int result = buttons.size() == 1 ? 0 : (i == 0 ? 1 : 0);
        activeMessageBox->addButton (buttons[i], result,
                                     i == 0 ? juce::KeyPress (juce::KeyPress::returnKey) : juce::KeyPress(),
                                     i == buttons.size() - 1 ? juce::KeyPress (juce::KeyPress::escapeKey) : juce::KeyPress());
    }

    activeMessageBox->enterModalState (true, juce::ModalCallbackFunction::create ([callback = std::move (onResult)] (int result)
    {
        if (callback != nullptr)
            callback (result);
    }), false);
}

void MainWindow::dismissMessageBox()
{
    if (activeMessageBox != nullptr)
    {
        activeMessageBox->exitModalState (0);
        activeMessageBox.reset();
    }
}

} // namespace ostrevane
