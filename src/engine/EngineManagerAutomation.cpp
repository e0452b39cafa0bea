/*
 * Forwards automation calls to automationState. A real change of the suspended flag is made inside
 * the callback given to laneStore.reapplyAllAround; asking for the value already set returns early
 * and leaves the lanes alone.
 */
#include "engine/EngineManager.h"
#include "engine/AutomationState.h"

namespace ostrevane::engine
{

void EngineManager::setAutomationSuspended (bool suspended)
{
    if (suspended == automationState->isSuspended())
        return;

    laneStore.reapplyAllAround ([this, suspended] { automationState->setSuspended (suspended); });
}

void EngineManager::runParameterChange (std::function<void()> change)   { automationState->runParameterChange (change); }
bool EngineManager::isAutomationSuspended() const noexcept              { return automationState->isSuspended(); }
juce::String EngineManager::getMasterAutomationMode() const             { return automationState->getMasterMode(); }

} // namespace ostrevane::engine
