#pragma once

#include <juce_core/juce_core.h>

namespace ostrevane::app
{

/** The secondary pages' addresses under the resource provider's root:
    "plugin-window.html" with the surface first, then the page's own parameters, each
    escaped the way a URL's parameters are. */
juce::String pluginWindowPageAddress (const juce::String& surface, const juce::String& insertId);
juce::String midiEditorPageAddress (const juce::String& trackId);
juce::String midiToolPageAddress (const juce::String& tool, const juce::String& trackId);
juce::String automationPageAddress();

} // namespace ostrevane::app
