#pragma once

#include <juce_core/juce_core.h>

#include <atomic>

namespace ostrevane::inserts
{

/** Audio Unit parameters convert between values and text in a helper process. This
    system hosts no Audio Units and carries no such helper: its path is empty, and every
    request answers "AU parameter helper is unavailable" before a file is written or a
    process started. */
juce::String auParameterHelperPath();

/** Runs the helper at helperPath ("--ostrevane-au-parameter-probe", request file,
    response file) for up to 10000 ms, or until quit is set; answers its JSON reply or
    {"error": text}. Blocks the calling worker. */
juce::var runAuParameterProbe (const juce::String& helperPath, const juce::var& request, const std::atomic<bool>* quit,
                               int timeLimitMs = 10000);

/** Trimmed, plain ASCII letters, digits, space and "_-+./()[]{}:,;!@#$%^&*|<>=?~" only,
    cut to maxLength: plug-in texts made safe for the page. */
juce::String safePluginText (const juce::String& text, int maxLength);

/** Control characters and white space as single spaces, no leading space, at most 64
    characters, trimmed. */
juce::String cleanNoteName (const juce::String& name);

/** Whether a format name is an Audio Unit's. */
bool isAudioUnitFormat (const juce::String& formatName);

} // namespace ostrevane::inserts
