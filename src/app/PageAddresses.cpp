/*
 * Builds the relative addresses of the secondary pages. Each function hands a surface name and its
 * own arguments to one helper, which escapes them and joins them in the order written, so the
 * surface comes first.
 */
#include "app/PageAddresses.h"

namespace ostrevane::app
{

namespace
{
    // "plugin-window.html" with its query parameters in the order given, each name and
    // value escaped the way a URL's parameters are.
    juce::String pluginWindowPage (std::initializer_list<std::pair<const char*, juce::String>> parameters)
    {
        juce::String query;
        // An empty query marks the first pair, which gets "?", and later pairs get "&". Track
        // "a&b" in the MIDI editor gives "?ostrevaneSurface=midi-editor&trackId=a%26b", so an id
        // cannot begin another parameter.
        for (const auto& [name, value] : parameters)
            query << (query.isEmpty() ? "?" : "&") << juce::URL::addEscapeChars (name, true)
                  << "=" << juce::URL::addEscapeChars (value, true);
        return "plugin-window.html" + query;
    }
}

juce::String pluginWindowPageAddress (const juce::String& surface, const juce::String& insertId)
{
    return pluginWindowPage ({ { "ostrevaneSurface", surface }, { "insertId", insertId } });
}

juce::String midiEditorPageAddress (const juce::String& trackId)
{
    return pluginWindowPage ({ { "ostrevaneSurface", "midi-editor" }, { "trackId", trackId } });
}

juce::String midiToolPageAddress (const juce::String& tool, const juce::String& trackId)
{
    return pluginWindowPage ({ { "ostrevaneSurface", "midi-tool" }, { "tool", tool }, { "trackId", trackId } });
}

juce::String automationPageAddress()
{
    return pluginWindowPage ({ { "ostrevaneSurface", "automation" } });
}

} // namespace ostrevane::app
