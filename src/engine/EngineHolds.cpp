#include "engine/EngineHolds.h"

#include <utility>

namespace ostrevane::engine
{

EngineHolds::EngineHolds (std::function<int()> editRendersInProgress)
    : editRenders (std::move (editRendersInProgress))
{
}

void EngineHolds::hold (Holder holder) noexcept
{
    // The Edit's renders are counted by the Edit: nobody holds or releases them here.
    held |= (holder & ~unsigned (editRender));
}

void EngineHolds::release (Holder holder) noexcept
{
    held &= ~unsigned (holder);
}

unsigned EngineHolds::heldBy() const
{
    auto holders = held;

    if (editRenders != nullptr && editRenders() > 0)
        holders |= editRender;

    return holders;
}

bool EngineHolds::takeDeferredInputSync() noexcept
{
    return std::exchange (inputSyncDeferred, false);
}

} // namespace ostrevane::engine
