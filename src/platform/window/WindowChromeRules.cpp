/*
 * These are plain calculations on rectangles, points and edge names: no window or stored state is
 * touched, so the same input gives the same answer. An edge name becomes a hit code, and a hit
 * code becomes the direction number of a move-resize request.
 */
#include "platform/window/WindowChromeRules.h"

namespace ostrevane::platform::windowchrome
{

HitCode hitTest (juce::Rectangle<int> window, juce::Point<int> point, int bx, int by) noexcept
{
    // getRight() and getBottom() lie one past the last pixel, hence < on one side and >= on the
    // other. With x 0, width 100 and bx 5, columns 0 to 4 are left and 95 to 99 right.
    const bool isLeft = point.x < window.getX() + bx;
    const bool isRight = point.x >= window.getRight() - bx;
    const bool isTop = point.y < window.getY() + by;
    const bool isBottom = point.y >= window.getBottom() - by;

    if (isTop && isLeft)        return topLeft;
    if (isTop && isRight)       return topRight;
    if (isBottom && isLeft)     return bottomLeft;
    if (isBottom && isRight)    return bottomRight;
    if (isLeft)                 return left;
    if (isRight)                return right;
    if (isTop)                  return top;
    if (isBottom)               return bottom;
    return client;
}

std::optional<HitCode> resizeEdgeFromText (const juce::String& edge)
{
    static const std::pair<const char*, HitCode> edges[] = {
        { "top", top }, { "bottom", bottom }, { "left", left }, { "right", right },
        { "topleft", topLeft }, { "topright", topRight }, { "bottomleft", bottomLeft }, { "bottomright", bottomRight } };

    for (const auto& [name, code] : edges)
        if (edge == name)
            return code;

    return std::nullopt;
}

int moveResizeDirection (HitCode code) noexcept
{
    switch (code)
    {
        case topLeft:       return 0;
        case top:           return 1;
        case topRight:      return 2;
        case right:         return 3;
        case bottomRight:   return 4;
        case bottom:        return 5;
        case bottomLeft:    return 6;
        case left:          return 7;
        case client:        break;
    }

    return 8;
}

juce::Rectangle<int> restoredBounds (juce::Rectangle<int> workArea) noexcept
{
    // The cast cuts the fraction off: a 1920 x 1080 area at 0, 0 gives 1574 x 885, placed at 173,
    // 97.
    const auto width = static_cast<int> (workArea.getWidth() * 0.82);
    const auto height = static_cast<int> (workArea.getHeight() * 0.82);
    return { workArea.getX() + (workArea.getWidth() - width) / 2, workArea.getY() + (workArea.getHeight() - height) / 2, width, height };
}

} // namespace ostrevane::platform::windowchrome
