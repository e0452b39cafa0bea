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

private:
    std::unique_ptr<te::Engine> engine;
    bool editLoaded = false;

    JUCE_DECLARE_NON_COPYABLE (EngineManager)
};

} // namespace ostrevane
