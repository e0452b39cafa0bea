#pragma once

#include <juce_core/juce_core.h>
#include <optional>

namespace ostrevane::platform
{

/** Which edge or corner an interactive resize starts from; move is the whole window. */
enum class WindowMoveKind { move, top, bottom, left, right, topLeft, topRight, bottomLeft, bottomRight };

/** "top", "bottom", "left", "right", "topleft", "topright", "bottomleft",
    "bottomright"; anything else gives nothing. */
std::optional<WindowMoveKind> windowResizeEdgeFromText (const juce::String& direction);

/** Hands an interactive move or resize of a top-level X11 window to the window manager
    (_NET_WM_MOVERESIZE), starting at the pointer, the way a title bar drag would. The
    page that asked holds the pointer grab, which is released first. Answers false when
    the primary button is not down or there is no display. Returns at once: the window
    manager runs the move on its own. */
bool beginNativeWindowMove (juce::uint64 windowId, WindowMoveKind kind);

} // namespace ostrevane::platform
