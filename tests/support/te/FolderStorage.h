#pragma once

#include "te/PropertyStorage.h"

namespace ostrevane::test
{

/** The engine's settings storage, kept in a folder of the test's choosing. */
struct FolderStorage : te::PropertyStorage
{
    explicit FolderStorage (juce::File f) : te::PropertyStorage ("Ostrevane Pro"), folder (std::move (f)) {}
    juce::File getAppPrefsFolder() override   { return folder; }
    juce::File folder;
};

} // namespace ostrevane::test
