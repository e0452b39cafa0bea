#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

/** Reading a saved known-plug-in list ("KNOWNPLUGINS") in linear time.

    JUCE's KnownPluginList fills itself one type at a time, comparing each new type with
    every type already held and inserting it at the front: a cache of a few thousand
    plug-ins costs most of a second at start-up. Here the element is read in one pass
    with a hash index, and the finished contents replace the list's in one step. The
    result is exactly what KnownPluginList::recreateFromXml leaves. */
namespace ostrevane::pluginscan
{

struct KnownListContents
{
    juce::Array<juce::PluginDescription> types;
    juce::StringArray blacklist;
};

/** The contents that recreateFromXml makes of this element: types newest first (in the
    reverse order of their first appearance), a later duplicate (same file, uid and
    unique id) replacing the earlier one where it stands, elements that describe no
    plug-in skipped, and the blacklisted files in their order, repeats kept. An element
    that is not "KNOWNPLUGINS" gives nothing. */
KnownListContents readKnownListXml (const juce::XmlElement&);

/** Makes the list hold exactly these contents (types without duplicates, as
    readKnownListXml gives them), under the list's own lock, and tells its listeners
    once. */
void replaceKnownListContents (juce::KnownPluginList&, KnownListContents);

/** What removeSupersededVersionedBundles and removeOwnFxDesignerTypes do to a list,
    done to types not yet in one. */
void removeSupersededVersionedBundles (juce::Array<juce::PluginDescription>&);
void removeOwnFxDesignerTypes (juce::Array<juce::PluginDescription>&);

} // namespace ostrevane::pluginscan
