/*
 * Hands a parameter change to the installed wrapper, which then decides when it runs, or calls it
 * directly.
 */
#include "engine/AutomationState.h"

namespace ostrevane::engine
{

void AutomationState::runParameterChange (const std::function<void()>& change) const
{
    if (parameterChangeWrapper != nullptr)
        parameterChangeWrapper (change);
    else
        change();
}

} // namespace ostrevane::engine
