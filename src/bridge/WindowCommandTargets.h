#pragma once

#include <juce_core/juce_core.h>

namespace ostrevane::bridge
{

/** What the MIDI editor window's families reach: the main window's MIDI editor bridge.
    Each answer is a result or a bridge error object. Message thread. */
class MidiEditorCommandTarget
{
public:
    virtual ~MidiEditorCommandTarget() = default;

    /** "midiEditor." and "midiEditorWindow." methods from the main page. */
    virtual juce::var handleMainCommand (const juce::String& method, const juce::var& params) = 0;

    /** Methods from the MIDI editor window's page. */
    virtual juce::var handleEditorWindowCommand (const juce::String& method, const juce::var& params) = 0;

    /** Methods from the page of the tool window of that tool. */
    virtual juce::var handleToolWindowCommand (const juce::String& tool, const juce::String& method, const juce::var& params) = 0;
};

/** What the Automation window's families reach: the main window's Automation bridge. */
class AutomationCommandTarget
{
public:
    virtual ~AutomationCommandTarget() = default;

    /** "automationWindow." and "automationWindowPage." methods from the main page. */
    virtual juce::var handleMainCommand (const juce::String& method, const juce::var& params) = 0;

    /** Methods from the Automation window's page. */
    virtual juce::var handlePageCommand (const juce::String& method, const juce::var& params) = 0;
};

} // namespace ostrevane::bridge
