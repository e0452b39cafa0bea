#pragma once

#include <juce_graphics/juce_graphics.h>

#include <optional>

/** The rules of the page-drawn window chrome that do not need a window: each a small
    pure function, shared by the desktop chrome and its headless double. */
namespace ostrevane::platform::windowchrome
{

/** Where a point lies on a window without a native frame. The caption is never one of
    them: the page starts drags itself. */
enum HitCode : int
{
    client = 1,
    left = 10, right = 11, top = 12, topLeft = 13, topRight = 14, bottom = 15, bottomLeft = 16, bottomRight = 17
};

/** The hit code of a screen point on a window: borders of bx and by pixels resize it,
    corners before edges; anything inside is the client. */
HitCode hitTest (juce::Rectangle<int> window, juce::Point<int> point, int bx, int by) noexcept;

/** "top", "bottom", "left", "right", "topleft", "topright", "bottomleft",
    "bottomright" (exactly so, lower case) to their hit code; anything else, nothing. */
std::optional<HitCode> resizeEdgeFromText (const juce::String& edge);

/** The window manager's move-resize direction for an edge's hit code (topleft 0 …
    left 7); 8 is a move. */
int moveResizeDirection (HitCode) noexcept;

/** 0xAARRGGBB as the native 0x00BBGGRR (alpha dropped). */
constexpr juce::uint32 nativeCaptionColour (juce::uint32 argb) noexcept
{
    return ((argb & 0xffu) << 16) | (argb & 0xff00u) | ((argb >> 16) & 0xffu);
}

/** The caption colour a chromed window starts with (native form). */
constexpr juce::uint32 initialCaptionColour = 0x0A0A0A;

/** Whether a drag may start: never from a maximised window, and only while the primary
    button is down (the right one when the user swapped the buttons). */
constexpr bool mayBeginDrag (bool maximised, bool leftDown, bool rightDown, bool buttonsSwapped) noexcept
{
    return ! maximised && (buttonsSwapped ? rightDown : leftDown);
}

/** A maximised window's restored place: 82 % of the work area (whole pixels), centred. */
juce::Rectangle<int> restoredBounds (juce::Rectangle<int> workArea) noexcept;

} // namespace ostrevane::platform::windowchrome
