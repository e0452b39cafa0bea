#pragma once

#include <juce_core/juce_core.h>

namespace ostrevane::bridge
{

/** The families of the command dispatcher, in the order its chain tests them. The
    first test that matches a method name decides; nothing after it is tried. Each
    family's rows live in the file that serves it (see MethodRegistry.h). */
enum class CommandFamily
{
    bulkEditBegin, bulkEditEnd, recoveryUiReady,           // the preamble
    pluginWindowForwardKey, pluginWindow,                  // secondary windows
    midiToolWindow, automationWindow, midiEditorWindow,
    diagnostics,                                           // exact names
    application,                                           // "app.", "update.", "clipboard." exact names
    transport, tracks, automation, regionsAndClips, markers,
    recording,                                             // "recording.", "inputCapture." exact names
    plugins, buses, devices, latency, panDepth, sends,
    midi,                                                  // exact names
    instruments,                                           // falls through when not answered
    inserts, effectChain,
    meteringAndRender,                                     // exact names
    preview, liveStream,
    requestResources,                                      // exact names
    fileService, signIn, externalUrl,
    session,                                               // exact names
    engineQueries,                                         // exact names
    tempo,                                                 // long commands only: never taken
    unknown
};

/** The family whose handler takes the method. For "instruments." methods that the
    instruments module does not answer, classify the method again with
    skipInstruments = true to continue the chain after that family. */
CommandFamily classifyCommand (const juce::String& method, bool skipInstruments = false);

/** The text a prefix family answers for a verb it does not know, followed by the method
    ("error: unknown sends method: "); exact-name families and the final test answer
    "error: unknown method: ". */
juce::String unknownMethodText (CommandFamily family, const juce::String& method);

} // namespace ostrevane::bridge
