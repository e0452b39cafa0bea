#pragma once

#include "te/EngineBehaviour.h"

namespace ostrevane
{

/** The program's answers to the engine's behavioural questions: devices are opened by
    the program's own device management, never by the engine on its own. */
class OstrevaneEngineBehaviour final : public te::EngineBehaviour
{
public:
    bool autoInitialiseDeviceManager() override { return false; }
};

} // namespace ostrevane
