#pragma once

#include "support/BridgeHarness.h"
#include "support/ScratchFolder.h"

#include <gtest/gtest.h>

namespace ostrevane::test
{

/** A headless main window with an empty session, in a scratch home (the engine writes
    its click files and settings there), driven by request texts. */
struct SessionBridge : ::testing::Test
{
    ScopedScratchHome home;
    BridgeHarness bridge;

    SessionBridge();

    /** Calls a method and answers the reply's result, read from its snapshot when the
        reply carries one. */
    juce::var call (const juce::String& method, const juce::var& params = {});

    /** The same for a request written as text, for values a juce::var cannot carry
        (1e999, for instance). */
    juce::var callText (const juce::String& requestText);

    /** The result of a reply text, read from its snapshot when the reply carries one;
        the harness's "<no reply>" stays that text, so a missing reply never passes for
        a null result. */
    juce::var resultOf (const juce::String& replyText);

    /** Reads a snapshot reference's JSON back. */
    juce::var resolve (const juce::var& maybeReference);

    /** Sends a request without waiting; its reply is found by id with replyTo(). */
    void send (const juce::String& method, const juce::String& id, const juce::var& params = json ("{}"));

    /** Pumps until the reply with this id has come; answers its result, read from its
        snapshot when it carries one. */
    juce::var replyTo (const juce::String& id);

    /** The data of every event with this name pushed since the last clearLines(), in
        order, each read from its snapshot. */
    juce::Array<juce::var> events (const juce::String& name);

    /** The names of the events pushed since the last clearLines(), in order. */
    juce::StringArray eventNames() const;

    /** The data of the last event with this name (read from its snapshot), void if none. */
    juce::var lastEvent (const juce::String& name);

    /** Writes `audio` (stereo, 48 kHz) as a 24-bit WAV file of this name in the scratch
        home and places it on the track as a clip from 0 to 1 s. */
    void addOneSecondClip (const juce::String& trackId, const juce::String& name, const juce::AudioBuffer<float>& audio);

    /** Asks the page for an insert of this plug-in type (its identifier string) on the
        track and waits for the outcome: true when "insertCreationSucceeded" came. */
    bool createInsert (const juce::String& trackId, const juce::String& pluginType, const juce::String& insertId);

    /** A JSON object from its text. */
    static juce::var json (const juce::String& text);

    static juce::String errorCode (const juce::var& result)     { return result["error"]["code"].toString(); }
    static juce::String errorMessage (const juce::var& result)  { return result["error"]["message"].toString(); }
};

} // namespace ostrevane::test
