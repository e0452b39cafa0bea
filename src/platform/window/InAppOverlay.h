#pragma once

#include <juce_graphics/juce_graphics.h>

namespace ostrevane::platform
{

/** A floating panel of the main page that native windows must not cover: its id and
    its rectangle in screen pixels. */
struct InAppOverlay
{
    juce::String id;
    juce::Rectangle<int> area;
};

} // namespace ostrevane::platform
