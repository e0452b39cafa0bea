#pragma once

#include "te/PropertyStorage.h"

#ifndef OSTREVANE_DEVELOPMENT_BUILD
 #define OSTREVANE_DEVELOPMENT_BUILD 0
#endif

namespace ostrevane::settings
{

/** Builds made for development (configured with OSTREVANE_DEVELOPMENT_BUILD=1) keep
    their own settings file. */
inline constexpr bool developmentBuildFlag = OSTREVANE_DEVELOPMENT_BUILD != 0;

/** The engine's settings file for "Ostrevane Pro".

    A release build uses "Settings.xml" in the application's preferences folder. A
    development build keeps its own "Settings.dev.xml" beside it, started once as a
    copy of the release file, so that trying a development build never changes the
    settings of the installed program.
*/
class OstrevanePropertyStorage final : public te::PropertyStorage
{
public:
    explicit OstrevanePropertyStorage (bool isDevelopmentBuild, juce::String appName = "Ostrevane Pro");

    ~OstrevanePropertyStorage() override;

    juce::PropertiesFile& getPropertiesFile() override;

    bool isDevelopmentBuild() const noexcept   { return developmentBuild; }

private:
    const bool developmentBuild;
    std::unique_ptr<juce::PropertiesFile> devFile;
};

} // namespace ostrevane::settings
