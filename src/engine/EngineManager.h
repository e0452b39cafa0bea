#pragma once

#include "te/Engine.h"

namespace ostrevane
{

/** Owns the audio engine and the current edit, and is the program's one way to both. */
class EngineManager
{
public:
    explicit EngineManager (std::unique_ptr<te::PropertyStorage> storage);
    ~EngineManager();

    te::Engine& getEngine() noexcept { return *engine; }

    /** Replaces the current edit (none at start) with an empty one. */
    void replaceWithEmptyEdit();
    bool hasEdit() const noexcept { return editLoaded; }

    /** Prepares the saved audio device on a worker at launch, so the first session
        does not wait for the driver. */
    void prebuildSessionDeviceAtLaunch();

    //==============================================================================
    // Bulk edits: while the page applies many changes in a row, the engine holds back
    // work it would otherwise redo after each one. Message thread only.
    void beginBulkEdit (juce::int64 nowMs);
    void endBulkEdit();
    bool hasBulkEditHold() const noexcept { return bulkEditHeld; }
    void noteBulkEditActivity (juce::int64 nowMs) { bulkEditLastActivityMs = nowMs; }
    juce::int64 getBulkEditLastActivityMs() const noexcept { return bulkEditLastActivityMs; }

    /** Ends a hold that a page left open (for example across a reload). */
    void releaseBulkEditHold (const juce::String& reason);

private:
    std::unique_ptr<te::Engine> engine;
    bool editLoaded = false;
    bool bulkEditHeld = false;
    juce::int64 bulkEditLastActivityMs = 0;

    JUCE_DECLARE_NON_COPYABLE (EngineManager)
};

} // namespace ostrevane
