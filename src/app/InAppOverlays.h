#pragma once

#include "platform/window/InAppOverlay.h"

#include <juce_gui_basics/juce_gui_basics.h>
#include <functional>
#include <vector>

namespace ostrevane::app
{

/** The page's floating panels ("app.setInAppOverlays": {"viewport", "rects"}), scaled
    from page pixels to a view of viewWidth x viewHeight and then placed on the screen
    by toScreen. Empty rectangles are dropped; a panel without an id is named by its
    rectangle. */
std::vector<platform::InAppOverlay> overlaysFromPage (const juce::var& params, int viewWidth, int viewHeight,
                                            const std::function<juce::Rectangle<int> (juce::Rectangle<int>)>& toScreen);

} // namespace ostrevane::app
