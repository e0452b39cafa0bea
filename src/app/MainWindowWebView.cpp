/*
 * Hosts the web page's component inside the main window and passes native file drags on to that
 * page. The host paints a plain background and stretches its content over its whole area, unless
 * layout is deferred. Drag phases other than a drop go out as position-only events, while a drop
 * is first filtered down to usable audio and MIDI files.
 */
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
    // Opaque means JUCE paints nothing behind this component, so paint() has to fill all of it.
    setOpaque (true);
}

void MainWindow::WebViewHost::setContent (juce::Component* newContent)
{
    content = newContent;

    if (content != nullptr)
    {
        content->setVisible (true);
        addAndMakeVisible (content);
        // Adding a child does not resize the parent, so the new content gets its bounds here.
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
    // While layout is deferred the content keeps its old bounds until a later resized() call.
    if (content != nullptr && ! layoutDeferred)
        content->setBounds (getLocalBounds());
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
        workstation->emitEvent ("nativeAudioFileDrag", juce::var (data));
        return;
    }

    juce::Array<juce::var> files;

    for (auto& path : paths)
    {
        const bool midi = bridge::isMidiFileExtension (path);
        const juce::File file (path);

        // Folders fail existsAsFile(), so dropping one audio file, one MIDI file and a folder
        // yields two entries.
        if (path.isEmpty() || ! (midi || bridge::isAudioFileExtension (path)) || ! file.existsAsFile())
            continue;

        // Registered before the drop event below is emitted.
        if (midi)
            workstation->getResourceProvider().addDroppedMidiFile (file.getFullPathName());

        auto* entry = new juce::DynamicObject();
        entry->setProperty ("path", file.getFullPathName());
        entry->setProperty ("name", file.getFileName());
        files.add (juce::var (entry));
    }

    if (files.isEmpty())
        return;

    auto* data = new juce::DynamicObject();
    // A fresh id per drop tells repeated drops of the same files apart.
    data->setProperty ("dropId", juce::Uuid().toString());
    data->setProperty ("files", files);
    data->setProperty ("clientX", clientX);
    data->setProperty ("clientY", clientY);
    workstation->emitEvent ("nativeAudioFilesDropped", juce::var (data));
}

} // namespace ostrevane
