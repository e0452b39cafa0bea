#pragma once

#include "te/plugins/PluginManager.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <optional>

namespace ostrevane::test
{

/** The test VST3 bundles built from tests/plugins/. */
juce::File gainPluginBundle();
juce::File abortPluginBundle();
juce::File hangPluginBundle();
juce::File latencyPluginBundle();
/** Faults in processBlock once its "fault" parameter is on; exports ostrevaneTestFaultInPlugin
    and ostrevaneTestFaultInLibc for tests that dlopen its shared object. */
juce::File faultPluginBundle();
/** Its editor takes its size and kind from its state text (tests/plugins/EditorPlugin.cpp). */
juce::File editorPluginBundle();

/** An instrument on the VST3 SDK's interfaces alone whose one program names notes 36
    "Kick", 38 "Snare", 42, 46 and 49 (some with tabs and runs of spaces in their names). */
juce::File noteNamesPluginBundle();

/** The LV2 bundle whose instantiate waits until a file "release" appears in the copy of
    the bundle it was loaded from (tests/plugins/StuckLv2Plugin.c); its URI is
    stuckLv2Uri. */
juce::File stuckLv2PluginBundle();
inline constexpr const char* stuckLv2Uri = "urn:ostrevane:tests:stuck-instantiate";

/** A bundle of the scanner's fixtures by name: "OvTestGain", "OvCrashFactory", "Slow". */
juce::File scanTestPluginBundle (const juce::String& name);

/** Examines a bundle in this process and adds what it holds to the manager's known
    list; the first description, or nothing. */
std::optional<juce::PluginDescription> addKnownPlugin (te::PluginManager&, const juce::File& bundle);

/** The installed LV2 plug-in with this URI, made known to the engine; nothing when it is
    not installed (Debian's mda-lv2 and x42-plugins are what the tests use). */
std::optional<juce::PluginDescription> findLv2 (te::PluginManager&, const juce::String& uri);

/** Hands the gain test plug-in a command as its state, the way a host restores one
    (see tests/plugins/GainPlugin.cpp): "gesture <n> <v>..." or "changed <n>". The
    plug-in acts on its own thread later. Message thread. */
void sendGainPluginCommand (juce::AudioPluginInstance&, const juce::String& command);

/** Hands a test plug-in of ours these bytes as its own state. Message thread. */
void setTestPluginStateText (juce::AudioPluginInstance&, const juce::String& text);

} // namespace ostrevane::test
