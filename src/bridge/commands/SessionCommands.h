#pragma once

#include "bridge/MethodRegistry.h"

/** The "session." family: the page's side of session loading. The commands read their
    params here and act on the session's hydration state through SessionCommandHost;
    also here are the hydration file a large session document arrives in and the
    project folder "session.setProjectPath" prepares. */
namespace ostrevane::bridge
{

/** What the session commands act on: the hydration state of the window that owns the
    session. Message thread only; every reply is called exactly once, now or later. */
class SessionCommandHost
{
public:
    virtual ~SessionCommandHost() = default;

    /** Starts a hydration of the document (a JSON object). */
    virtual void hydrate (const juce::var& document, LongCommandReply reply) = 0;

    /** Reads a hydration file (a checked path) on the "localIo" lane, then hydrates it. */
    virtual void hydrateFromFile (const juce::String& resourceFile, LongCommandReply reply) = 0;

    /** Grants the folders of a session file the page names (and of the file it came
        from) to the resource provider and the file service's atomic writes. */
    virtual void grantProjectPath (const juce::String& path, const juce::String& legacySourcePath) = 0;

    /** The session file whose "audio-files" folder is ready. */
    virtual void useProjectPath (const juce::String& path) = 0;

    /** generation -1 matches any hydration. */
    virtual juce::var cancelHydrate (int generation) = 0;
    virtual juce::var acknowledgeHydrationPaint (int token, const juce::String& paintedText) = 0;
    virtual juce::var finalizeHydration (int generation) = 0;

    /** "session.reset": an empty session, its state pushed. */
    virtual juce::var resetSessionForPage() = 0;

    /** No hydration counts as finalized any more (the page is replacing the session). */
    virtual void forgetFinalizedHydration() {}
};

/** "generation" as an integer; -1 (any hydration) when params has none. */
int readSessionGeneration (const juce::var& params);

/** What the "localIo" job found in a hydration file. */
struct HydrationResourceRead
{
    juce::var document;   ///< the parsed JSON; meaningful when error is void
    juce::var error;      ///< "IO" "Hydration resource not found." or "VALIDATION" "Hydration resource size is invalid."
};

/** Reads a hydration file of 1 to 512 MiB as text and parses it, deleting the file; a
    file of any other size is deleted and refused; a missing file or a folder is left
    alone and answered "not found". */
HydrationResourceRead readHydrationResource (const juce::File& file);

/** Creates "audio-files" beside the session file; answers the error text, empty on
    success. */
juce::String prepareProjectFolder (const juce::String& sessionFilePath);

} // namespace ostrevane::bridge
