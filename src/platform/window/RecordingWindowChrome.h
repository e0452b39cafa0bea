#pragma once

#include "platform/window/WindowChrome.h"
#include "platform/window/WindowChromeRules.h"

#include <map>

namespace ostrevane::platform
{

/** The window chrome without a desktop: it answers from a state a test scripts and
    writes down every call it gets ("drag", "resize bottomright", "cloak 1", …). The
    headless program uses it with no native windows, so every call answers false. */
class RecordingWindowChrome final : public WindowChrome
{
public:
    /** The scripted state. */
    bool hasNativeWindow = false;
    bool maximised = false;
    bool leftButtonDown = false, rightButtonDown = false, buttonsSwapped = false;
    bool focused = false, clickActivated = false;
    bool otherProcessInFront = false;

    /** What was done, in order. */
    juce::StringArray calls;

    /** The stored caption colour (native form) and whether the cloak is on. */
    juce::uint32 captionColour = windowchrome::initialCaptionColour;
    int captionBrushes = 0;   // brushes made: an unchanged colour makes none
    bool cloaked = false;

    /** Owners and the stacking order (bottom first) of the components it was told about. */
    std::map<const juce::Component*, const juce::Component*> owners;
    std::vector<const juce::Component*> stacking;

    std::function<void()> onEnterSizeMove, onExitSizeMove;

    bool install (juce::Component&) override;
    bool setSizeMoveCallbacks (juce::Component&, std::function<void()> enter, std::function<void()> exit) override;
    bool setCaptionColour (juce::Component&, juce::uint32 argb) override;
    void requestRoundedCorners (juce::Component&) override;
    bool setCloaked (juce::Component&, bool) override;
    bool beginWindowDrag (juce::Component&) override;
    bool beginWindowResize (juce::Component&, const juce::String& edge) override;
    void bringToFront (juce::Component&) override;
    bool isChromeWindowActive (juce::Component&) override;
    void setOwnerWindow (juce::Component&, juce::Component* owner) override;
    bool isAbove (juce::Component&, juce::Component& other) override;
    bool placeDirectlyAbove (juce::Component&, juce::Component& other) override;
    bool foregroundBelongsToOtherProcess() override   { return otherProcessInFront; }
    bool setFullScreen (juce::Component&, bool) override;
    void withholdFocusOnMap (juce::Component&) override    { calls.add ("withhold focus on map"); }

private:
    bool hasBrush = false;
    int stackIndex (const juce::Component&) const;
};

} // namespace ostrevane::platform
