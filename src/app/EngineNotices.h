#pragma once

#include <juce_core/juce_core.h>

#include <functional>

namespace ostrevane
{

/** The payloads and rules of the notices the engine and the input-health monitor send
    the page, kept apart from the window so that a test checks them directly. */
namespace enginenotices
{
    /** "recordingWarning" for a notice that concerns no one track:
        {"trackId": 0, "code", "title", "message"}. */
    juce::var sessionWarning (const juce::String& code, const juce::String& title, const juce::String& message);

    /** "recordingWarning" for one track: {"trackId", "code", "message"}, no "title". The
        id's leading digits are the number (0 without); app track ids outgrow 32 bits. */
    juce::var trackWarning (const juce::String& trackId, const juce::String& code, const juce::String& message);

    /** What the host-change wrapper needs of the plug-in editors' change watch. */
    struct EditorChangeWatch
    {
        /** Inserts whose editor state the watch holds a reading of. */
        std::function<juce::StringArray()> watchedInserts;
        /** Reads the insert's state now and records it as set by the host, at nowMs. */
        std::function<void (const juce::String& insertId, double nowMs)> noteHostSet;
        /** Raises (+1) or restores (-1) the insert manager's host-change depth. */
        std::function<void (int delta)> changeHostDepth;
        /** Holds the insert's next editor-change check off until nowMs + 1500. */
        std::function<void (const juce::String& insertId, double nowMs)> holdOff;
        std::function<double()> nowMs;
    };

    /** Runs a change the engine makes to hosted plug-ins so that their editors' change
        watch does not take it for the user's own edit. */
    void runHostChange (const EditorChangeWatch&, const std::function<void()>& change);
}

} // namespace ostrevane
