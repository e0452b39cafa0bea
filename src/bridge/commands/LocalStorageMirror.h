#pragma once

#include <juce_core/juce_core.h>

#include <map>

namespace ostrevane::bridge
{

/** The main window's native copy of its page's local storage: text keys to text values,
    in memory only, touched only on the message thread.

    "app.mirrorLocalStorage" carries "replace" (the whole new map: an object of strings)
    and/or "set" (keys to write: strings, or null to remove). "replace" is applied first.
    A request is validated as a whole before anything changes.
*/
class LocalStorageMirror
{
public:
    /** Applies the params; false (and nothing changed) when neither "replace" nor "set"
        is an object, or one of their values has the wrong type. A key that is not an
        object is ignored when the other one is. */
    bool apply (const juce::var& params);

    const std::map<juce::String, juce::String>& entries() const noexcept   { return values; }

    /** The command's answer: true; "UNSUPPORTED" "Only the main window mirrors its
        storage" for a secondary window's origin; "VALIDATION" "replace or set must be
        an object of strings" when apply() refuses. */
    juce::var handleCommand (const juce::var& params, const juce::String& origin);

private:
    std::map<juce::String, juce::String> values;
};

} // namespace ostrevane::bridge
