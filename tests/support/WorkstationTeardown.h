#pragma once

#include "app/Workstation.h"
#include "support/Waiting.h"

namespace ostrevane::test
{

/** A teardown that began runs up to the stage the application's shutdown ends, and
    the workstation is finalised there: what a fixture does before its workstation goes. */
inline void finishTeardownIfBegun (app::Workstation& workstation)
{
    if (! workstation.isTearingDown())
        return;

    pumpUntil ([&workstation]
    {
        const auto stage = workstation.getTeardownStage();
        return stage == TeardownStage::finalizeWindow || stage == TeardownStage::complete;
    });
    workstation.finalizeTeardown();
}

} // namespace ostrevane::test
