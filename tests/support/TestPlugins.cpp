/*
 * Locates the test plug-in bundles from paths fixed at build time, makes plug-ins known to the
 * engine and hands them state. findLv2() looks a plug-in up by URI and addKnownPlugin() by bundle
 * path; both add what they accept to the manager's known list and return a copy of the
 * description, since the scan's own array dies with the call.
 */
#include "support/TestPlugins.h"

namespace ostrevane::test
{

juce::File gainPluginBundle()       { return juce::File (OSTREVANE_TEST_PLUGIN_GAIN); }
juce::File abortPluginBundle()      { return juce::File (OSTREVANE_TEST_PLUGIN_ABORT); }
juce::File hangPluginBundle()       { return juce::File (OSTREVANE_TEST_PLUGIN_HANG); }
juce::File latencyPluginBundle()    { return juce::File (OSTREVANE_TEST_PLUGIN_LATENCY); }
juce::File faultPluginBundle()      { return juce::File (OSTREVANE_TEST_PLUGIN_FAULT); }
juce::File editorPluginBundle()     { return juce::File (OSTREVANE_TEST_PLUGIN_EDITOR); }
juce::File noteNamesPluginBundle()  { return juce::File (OSTREVANE_TEST_PLUGIN_NOTE_NAMES); }
juce::File stuckLv2PluginBundle()   { return juce::File (OSTREVANE_TEST_PLUGIN_STUCK_LV2); }

juce::File scanTestPluginBundle (const juce::String& name)
{
    return juce::File (OSTREVANE_TEST_PLUGIN_FOLDER).getChildFile (name + ".vst3");
}

std::optional<juce::PluginDescription> findLv2 (te::PluginManager& manager, const juce::String& uri)
{
    juce::AudioPluginFormat* lv2 = nullptr;

    for (auto* f : manager.pluginFormatManager.getFormats())
        if (f->getName() == "LV2")
            lv2 = f;

    // An LV2 search yields URIs rather than file paths, so an uninstalled plug-in is ruled out
    // here before any is examined.
    if (lv2 == nullptr || ! lv2->searchPathsForPlugins ({}, false).contains (uri))
        return {};

    juce::OwnedArray<juce::PluginDescription> found;
    lv2->findAllTypesForFile (found, uri);

    // No description, or more than one, counts as not found and leaves the known list untouched.
    if (found.size() != 1)
        return {};

    manager.knownPluginList.addType (*found.getFirst());
    return *found.getFirst();
}

std::optional<juce::PluginDescription> addKnownPlugin (te::PluginManager& manager, const juce::File& bundle)
{
    for (auto* format : manager.pluginFormatManager.getFormats())
    {
        if (! format->fileMightContainThisPluginType (bundle.getFullPathName()))
            continue;

        juce::OwnedArray<juce::PluginDescription> found;
        format->findAllTypesForFile (found, bundle.getFullPathName());

        // A bundle may describe several plug-ins: all become known, but only the first is
        // returned.
        for (auto* d : found)
            manager.knownPluginList.addType (*d);

        // A format that accepts the path but finds nothing does not end the search; the next one
        // is tried.
        if (! found.isEmpty())
            return *found.getFirst();
    }

    return {};
}

void sendGainPluginCommand (juce::AudioPluginInstance& instance, const juce::String& command)
{
    setTestPluginStateText (instance, command);
}

void setTestPluginStateText (juce::AudioPluginInstance& instance, const juce::String& text)
{
    // JUCE's VST3 host keeps a plug-in's state as XML holding the component's own bytes
    // in base64; the gain plug-in reads those bytes as its command.
    juce::XmlElement state ("VST3PluginState");
    juce::MemoryBlock bytes (text.toRawUTF8(), text.getNumBytesAsUTF8());
    // This is JUCE's own base64 form, with the byte count in front: "changed 3" is 9 bytes,
    // without a terminating zero, and starts "9.". Standard base64 would not be read back.
    state.createNewChildElement ("IComponent")->addTextElement (bytes.toBase64Encoding());

    juce::MemoryBlock data;
    // Adds the binary header by which the host recognises XML state; bare XML text would be
    // ignored.
    juce::AudioProcessor::copyXmlToBinary (state, data);
    instance.setStateInformation (data.getData(), (int) data.getSize());
}

} // namespace ostrevane::test
