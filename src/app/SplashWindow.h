#pragma once

#include <juce_gui_basics/juce_gui_basics.h>
#include <functional>
#include <mutex>

namespace ostrevane
{

/** The splash's one button: a rounded text button drawn in the splash's own style.
    Return and space press it while it has the keyboard focus. */
class SplashTextButton final : public juce::Button
{
public:
    explicit SplashTextButton (const juce::String& buttonText);
    ~SplashTextButton() override = default;

    bool keyPressed (const juce::KeyPress&) override;
    void paintButton (juce::Graphics&, bool highlighted, bool down) override;

    /** Fill and text alphas (0..1) for a state; disabled wins over down, down over highlighted. */
    struct Alphas { float fill, text; };
    static Alphas alphasFor (bool enabled, bool highlighted, bool down) noexcept;
};

/** What the splash draws: logo and name fading in, the status line beside the version,
    and an endless progress sweep along the bottom edge. */
class SplashComponent final : public juce::Component,
                              private juce::Timer
{
public:
    SplashComponent();
    ~SplashComponent() override;

    std::function<void()> onContinue;
    SplashTextButton continueButton { "Continue in the background" };

    /** Shows text without its trailing full stops (message thread only). */
    void setStatus (const juce::String& text);
    juce::String getStatus() const                       { return status; }

    /** While deferred, statuses arriving through the window are held back; the last one
        is shown when the mode ends. */
    void enterDeferredStatus();
    void leaveDeferredStatus();
    bool isDeferringStatus() const noexcept              { return deferredStatus.load(); }

    /** Keeps text as the held-back status; any thread. */
    void holdStatus (const juce::String& text);

    /** Shows the continue button and gives it the keyboard focus when on screen. */
    void offerContinue();

    bool hasFinishedIntro() const noexcept               { return introFinished; }

    /** Told the area of every paint (tests count what is repainted after the fade-in). */
    std::function<void (juce::Rectangle<int>)> onPaintArea;

    void paint (juce::Graphics&) override;
    void resized() override;

    /** The area a status change repaints, and the strip each tick repaints. */
    static juce::Rectangle<int> statusRowBounds (int width, int height) noexcept;
    static juce::Rectangle<int> progressStripBounds (int width, int height) noexcept;

    /** Fade-in opacity for ms since the first paint: a cubic ease-out over 600 ms. */
    static float fadeInOpacity (double msSinceFirstPaint) noexcept;

    /** Left edge of the 120 px sweep for ms since construction in a component of width w. */
    static float sweepX (double msSinceStart, float width) noexcept;

private:
    void timerCallback() override;
    void buttonClicked();

    juce::String status { "Starting audio engine..." };
    std::atomic<bool> deferredStatus { false };
    mutable std::mutex pendingLock;
    juce::String pendingStatus;
    juce::Image logoCache;
    juce::Image logoShadowCache;   // blurred once: blurring on every sweep frame cost most of the splash's CPU
    bool logoUnavailable = false;
    double sweepStartMs = 0;
    double firstPaintMs = 0;
    bool introFinished = false;

    JUCE_DECLARE_NON_COPYABLE (SplashComponent)
};

/** The borderless 560 x 360 start-up splash, drawn natively so that it is on screen
    before any web view exists. It has no close button: start-up destroys it.

    Without a display it is never put on the desktop; its status, deferral and
    continue offer behave the same, and the fade-in counts as finished at once.
*/
class SplashWindow final : public juce::Component
{
public:
    explicit SplashWindow (bool putOnDesktop);
    ~SplashWindow() override;

    std::function<void()> onContinueInBackground;

    /** While deferred (any thread): holds text back. Otherwise (message thread): shows it. */
    void setStatus (const juce::String& text);
    juce::String getStatus() const                        { return content.getStatus(); }

    void setDeferredStatusMode (bool shouldDefer);
    void clearPendingStatus()                             { content.holdStatus ({}); }

    /** Shows text on the content at once, whatever the mode. */
    void showStatusDirectly (const juce::String& text)    { content.setStatus (text); }

    void offerContinueInBackground()                      { content.offerContinue(); }
    bool isContinueOffered() const                        { return content.continueButton.isVisible(); }

    bool hasFinishedFadeIn() const noexcept               { return ! onDesktop || content.hasFinishedIntro(); }
    bool isOnDesktop() const noexcept                     { return onDesktop; }

    /** Where the splash goes on a display whose user area is area. */
    static juce::Rectangle<int> boundsForUserArea (juce::Rectangle<int> area) noexcept;

    void resized() override;

    SplashComponent content;

private:
    const bool onDesktop;

    JUCE_DECLARE_NON_COPYABLE (SplashWindow)
};

} // namespace ostrevane
