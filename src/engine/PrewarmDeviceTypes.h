#pragma once

namespace ostrevane::engine
{

/** Makes every driver type the engine's device manager installs from now on a
    PrewarmAudioDeviceType, waiting for the start-up scan. Called once at start-up,
    before the main window makes the engine. */
void installPrewarmDeviceTypes();

} // namespace ostrevane::engine
