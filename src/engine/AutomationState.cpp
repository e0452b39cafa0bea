#include "engine/AutomationState.h"

namespace ostrevane
{

void AutomationState::runParameterChange (const std::function<void()>& change) const
{
    if (parameterChangeWrapper != nullptr)
        parameterChangeWrapper (change);
    else
        change();
}

} // namespace ostrevane
