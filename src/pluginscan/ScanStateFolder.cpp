#include "pluginscan/ScanStateFolder.h"

#include "base/KnownFolders.h"
#include "engine/OstrevanePropertyStorage.h"

namespace ostrevane::pluginscan
{

juce::File stateFolder()
{
    const auto base = KnownFolders::fromProcessEnvironment().appDataFolder();
    return settings::developmentBuildFlag ? base.getChildFile ("plugin-scan-dev") : base;
}

juce::File instantiatePedalFile()
{
    return stateFolder().getChildFile ("plugin-instantiate-pedal.txt");
}

} // namespace ostrevane::pluginscan
