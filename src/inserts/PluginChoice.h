#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <functional>
#include <optional>

namespace ostrevane::inserts
{

/** How one scanned description of a plug-in is preferred to another, and which of the
    known descriptions an insert request names. The known list often holds several
    descriptions of what is, to the user, one plug-in (formats, versions, copies in a
    standard and a custom folder); these rules choose among them. Pure functions. */

/** An optional test on a description; the one used is "lies in a standard folder". */
using DescriptionPreference = std::function<bool (const juce::PluginDescription&)>;

namespace catalog
{
    /** True when the description's file lies inside one of the folders (absolute
        folders, or folders starting with "~"; others are dropped). A description
        whose file is not an absolute path is never inside. */
    DescriptionPreference inFolders (const juce::StringArray& folders);
}

/** Newer version first; with equal versions the one the preference accepts; else the
    smaller path. */
bool isPreferredDescription (const juce::PluginDescription& a, const juce::PluginDescription& b, const DescriptionPreference&);

/** The preferred description of the list; the earliest of equals. */
std::optional<juce::PluginDescription> pickPreferredDescription (const juce::Array<juce::PluginDescription>&, const DescriptionPreference&);

/** The same descriptions, grouped by format match key in order of first appearance,
    each group's best first. */
juce::Array<juce::PluginDescription> groupDescriptionsByIdentity (const juce::Array<juce::PluginDescription>&, const DescriptionPreference&);

/** The known description an insert request names: by identifier, by file (the id or
    the request's "pluginPath"), by "pluginUniqueId" (any case), then by a decimal id. */
std::optional<juce::PluginDescription> resolveDescriptionIn (const juce::Array<juce::PluginDescription>& known,
                                                             const juce::String& pluginId, const juce::var& request,
                                                             const DescriptionPreference&);

/** The order in which the formats and versions of a resolved plug-in are tried: a VST
    build first when it was asked for, then per format the resolved one and its other
    copies, then the resolved one, then any other copy. No identifier twice. */
juce::Array<juce::PluginDescription> listFormatAlternatives (const juce::PluginDescription& resolved,
                                                              const juce::Array<juce::PluginDescription>& known,
                                                              const juce::StringArray& formatOrder,
                                                              const DescriptionPreference&);

} // namespace ostrevane::inserts
