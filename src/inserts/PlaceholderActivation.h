#pragma once

#include <juce_core/juce_core.h>

#include <functional>

namespace ostrevane::processors { class UnavailableInsertPlugin; }

namespace ostrevane::inserts
{

/** What a placeholder's replacement asks of the insert manager. */
struct PlaceholderActivationOps
{
    /** Creates the real insert (track id, slot, insert id, state reference, saved
        description): its record, or an object with "creationError". */
    std::function<juce::var (const juce::String&, int, const juce::String&, const juce::var&, const juce::var&)> create;

    /** Puts a placeholder back (track id, slot, insert id, description, state reference,
        reason, detail). */
    std::function<void (const juce::String&, int, const juce::String&, const juce::var&, const juce::var&,
                        const juce::String&, const juce::String&)> restorePlaceholder;

    std::function<void (const juce::String&, bool)> setBypass;
    std::function<void (const juce::String&, const juce::var&)> setAutomationEnabledParams;
    std::function<void (const juce::String&, const juce::String&, const juce::var&)> setParameter;

    /** Re-applies the insert's stored automation lanes. */
    std::function<void (const juce::String&)> finish;
};

/** Replaces a placeholder by its real plug-in in the same slot, with the same id, bypass,
    automation enables and parameter values; a creation that fails puts a placeholder
    back with the old reason. True when the real insert now stands in its place. */
bool replaceUnavailablePlaceholder (processors::UnavailableInsertPlugin&, const juce::String& trackId, const juce::String& insertId,
                                    const PlaceholderActivationOps&);

} // namespace ostrevane::inserts
