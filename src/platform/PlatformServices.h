#pragma once

#include "platform/process/SingleInstanceGate.h"

#include <memory>

namespace ostrevane::platform
{

/** Everything the program takes from the desktop platform, in one record. The
    application builds it with the real implementations for this machine; test
    harnesses build it with doubles. Code above the platform layer sees only these
    interfaces. */
struct PlatformServices
{
    std::unique_ptr<SingleInstanceGate> singleInstance;

    /** The real implementations. */
    static PlatformServices createForThisMachine();
};

} // namespace ostrevane::platform
