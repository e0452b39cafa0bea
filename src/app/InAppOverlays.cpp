/*
 * Turns the page's list of panel rectangles into overlays in screen coordinates. Each entry is
 * read in page pixels, checked, named, scaled to the view and then placed by the caller's
 * function. Without a rectangle array the result is empty.
 */
#include "app/InAppOverlays.h"

#include "base/ValueReading.h"
#include "bridge/BridgeBookkeeping.h"

namespace ostrevane::app
{

std::vector<platform::InAppOverlay> overlaysFromPage (const juce::var& params, int viewWidth, int viewHeight,
                                            const std::function<juce::Rectangle<int> (juce::Rectangle<int>)>& toScreen)
{
    const auto viewport = params["viewport"];
    const int pageWidth = static_cast<int> (viewport["width"]);
    const int pageHeight = static_cast<int> (viewport["height"]);

    std::vector<platform::InAppOverlay> overlays;

    if (const auto* rects = params["rects"].getArray())
    {
        for (const auto& entry : *rects)
        {
            const juce::Rectangle<int> area (static_cast<int> (entry["x"]), static_cast<int> (entry["y"]),
                                             static_cast<int> (entry["width"]), static_cast<int> (entry["height"]));
            // Checked in page pixels, before scaling, so rounding does not decide which panels are
            // dropped.
            if (area.getWidth() <= 0 || area.getHeight() <= 0)
                continue;

            auto id = json::textOf (entry["id"]);
            // The name comes from the unscaled rectangle, such as "rect:10 20 300 40", so it stays
            // the same when only the view's size changes. Two unnamed panels with equal rectangles
            // share a name.
            if (id.isEmpty())
                id = "rect:" + juce::String (area.getX()) + " " + juce::String (area.getY()) + " "
                   + juce::String (area.getWidth()) + " " + juce::String (area.getHeight());

            overlays.push_back ({ id, toScreen (bridge::scaleRectangle (area, pageWidth, pageHeight, viewWidth, viewHeight)) });
        }
    }

    return overlays;
}

} // namespace ostrevane::app
