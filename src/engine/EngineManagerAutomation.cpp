#include "engine/EngineManager.h"

namespace ostrevane
{

void EngineManager::setAutomationSuspended (bool suspended)
{
    if (suspended == automationSuspended)
        return;

    laneStore.reapplyAllAround ([this, suspended] { automationSuspended = suspended; });
}

void EngineManager::runParameterChange (std::function<void()> change)
{
    if (parameterChangeWrapper != nullptr)
        parameterChangeWrapper (change);
    else
        change();
}

} // namespace ostrevane
