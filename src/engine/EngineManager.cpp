#include "engine/EngineManager.h"

#include "engine/OstrevaneEngineBehaviour.h"

#include "profiling/PerformanceProfiler.h"

namespace ostrevane
{

EngineManager::EngineManager (std::unique_ptr<te::PropertyStorage> storage)
{
    {
        const profiling::ScopedConstructionStep step ("te::Engine construction");
        engine = std::make_unique<te::Engine> (std::move (storage), nullptr, std::make_unique<OstrevaneEngineBehaviour>());
    }

    const profiling::ScopedConstructionStep step ("engine manager setup");
}

EngineManager::~EngineManager() = default;

void EngineManager::replaceWithEmptyEdit()
{
    editLoaded = true;
}

void EngineManager::prebuildSessionDeviceAtLaunch()
{
}

} // namespace ostrevane

namespace ostrevane
{

void EngineManager::beginBulkEdit (juce::int64 nowMs)
{
    bulkEditHeld = true;
    bulkEditLastActivityMs = nowMs;
}

void EngineManager::endBulkEdit()
{
    bulkEditHeld = false;
}

void EngineManager::releaseBulkEditHold (const juce::String&)
{
    if (bulkEditHeld)
        endBulkEdit();
}

} // namespace ostrevane
