/*
 * Draws and animates the start-up splash, with a 16 ms timer asking for repaints and paint()
 * working out each frame from elapsed time. The timer repaints the whole component until paint()
 * has drawn a frame at full opacity and set introFinished; from then on it repaints only the
 * bottom strip. Status text goes through SplashWindow to SplashComponent, which either shows it
 * or, while deferred, keeps the latest one under a lock until the deferral ends. The logo and its
 * shadow are prepared on first use and kept for later frames.
 */
#include "app/SplashWindow.h"

#include "bridge/EmbeddedAssets.h"

#include <cmath>

namespace ostrevane
{
namespace
{
    constexpr int splashWidth = 560, splashHeight = 360;
    constexpr int logoSize = 96;
    constexpr int logoShadowRadius = 30;
    constexpr double fadeInMs = 600.0, sweepPeriodMs = 1800.0;
    constexpr float sweepWidth = 120.0f;
    const char* const versionText = "1.1.3";

    // Takes alpha as 0 to 1 and rounds it to a byte, so 0.8 becomes 204; whiteAt() takes the byte
    // itself.
    juce::Colour white (float alpha)     { return juce::Colours::white.withAlpha ((juce::uint8) juce::roundToInt (alpha * 255.0f)); }
    juce::Colour whiteAt (int alpha255)  { return juce::Colours::white.withAlpha ((juce::uint8) alpha255); }

    double nowMs()                       { return juce::Time::getMillisecondCounterHiRes(); }

    /** The logo's drop shadow (black at 166/255, blurred 30 px, 10 px down), drawn into an image
        whose origin lies logoShadowRadius above and left of the logo's. */
    juce::Image renderLogoShadow (const juce::Image& logo)
    {
        constexpr int offsetY = 10;
        // The blur needs 30 px on every side and the drop another 10 rows below, so a 96 px logo
        // gets a 156 x 166 image. A smaller image would cut the shadow off at its edges.
        juce::Image shadow (juce::Image::ARGB, logo.getWidth() + 2 * logoShadowRadius,
                            logo.getHeight() + 2 * logoShadowRadius + offsetY, true);
        juce::Graphics g (shadow);
        g.addTransform (juce::AffineTransform::translation ((float) logoShadowRadius, (float) logoShadowRadius));
        juce::DropShadow (juce::Colours::black.withAlpha ((juce::uint8) 166), logoShadowRadius, { 0, offsetY }).drawForImage (g, logo);
        return shadow;
    }

    /** The product logo from the embedded front end: "logo.png" when the front end has
        one, else "logo.svg" rendered once at the PNG's size. Null when neither decodes. */
    juce::Image productLogo()
    {
        static constexpr juce::int64 svgCacheKey = 0x4f737472766e6c67;   // the rendered SVG in the image cache

        const ostrevane::bridge::EmbeddedAsset* png = nullptr;
        const ostrevane::bridge::EmbeddedAsset* svg = nullptr;

        for (auto& asset : ostrevane::bridge::embeddedAssets())
        {
            if (asset.fileName == nullptr || asset.data == nullptr)
                continue;

            if (juce::String (asset.fileName).equalsIgnoreCase ("logo.png"))
                png = &asset;
            else if (juce::String (asset.fileName).equalsIgnoreCase ("logo.svg"))
                svg = &asset;
        }

        // The PNG wins wherever it stands in the asset list, because the choice is made only after
        // the whole list has been read.
        if (png != nullptr)
            return juce::ImageCache::getFromMemory (png->data, (int) png->size);

        if (svg == nullptr)
            return {};

        // While the cache still holds the rendering, the SVG is neither parsed nor drawn again.
        if (auto cached = juce::ImageCache::getFromHashCode (svgCacheKey); cached.isValid())
            return cached;

        auto drawable = juce::Drawable::createFromImageData (svg->data, svg->size);
        if (drawable == nullptr)
            return {};

        juce::Image image (juce::Image::ARGB, 548, 548, true);
        {
            // The inner block ends the Graphics object, and with it the drawing, before the image
            // is cached and returned.
            juce::Graphics g (image);
            drawable->drawWithin (g, image.getBounds().toFloat(), juce::RectanglePlacement::centred, 1.0f);
        }

        juce::ImageCache::addImageToCache (image, svgCacheKey);
        return image;
    }

    /** The splash's title face. The design names Segoe UI; where it is not installed the
        font engine falls back to the system's sans-serif face. */
    juce::Font titleFont (const char* style)
    {
        juce::Font font ("Segoe UI", style, juce::jlimit (0.1f, 10000.0f, 30.0f));
        // The factor is a proportion of the font height: at 30 px, each character's advance
        // shrinks by 0.9 px.
        font.setExtraKerningFactor (-0.03f);
        return font;
    }
}

//==============================================================================
SplashTextButton::SplashTextButton (const juce::String& buttonText)
    : juce::Button (buttonText)
{
    setMouseCursor (juce::MouseCursor::PointingHandCursor);
    setWantsKeyboardFocus (true);
}

bool SplashTextButton::keyPressed (const juce::KeyPress& key)
{
    // isEnabled() also answers false when the parent is disabled.
    if (isEnabled() && (key.getKeyCode() == 13 || key.getKeyCode() == 32))
    {
        // triggerClick() only posts the click, so onClick runs later from the message loop, after
        // this method has returned.
        triggerClick();
        return true;
    }

    // An unused key is reported as not handled, so that JUCE can offer it to the parent
    // components.
    return false;
}

SplashTextButton::Alphas SplashTextButton::alphasFor (bool enabled, bool highlighted, bool down) noexcept
{
    if (! enabled)   return { 0.04f, 0.32f };
    if (down)        return { 0.23f, 1.0f };
    if (highlighted) return { 0.16f, 0.92f };
    return { 0.10f, 0.80f };
}

void SplashTextButton::paintButton (juce::Graphics& g, bool highlighted, bool down)
{
    const auto w = (float) getWidth(), h = (float) getHeight();
    const auto alphas = alphasFor (isEnabled(), highlighted, down);

    g.setColour (white (alphas.fill));
    g.fillRoundedRectangle (0.5f, 0.5f, juce::jmax (w - 1.0f, 0.0f), juce::jmax (h - 1.0f, 0.0f), 6.0f);

    g.setColour (white (alphas.text));
    g.setFont (juce::Font (12.0f));
    g.drawText (getButtonText(), getLocalBounds(), juce::Justification::centred, false);
}

//==============================================================================
SplashComponent::SplashComponent()
{
    sweepStartMs = nowMs();
    setOpaque (false);
    // The button starts hidden; offerContinue() is what makes it visible.
    addChildComponent (continueButton);
    continueButton.onClick = [this] { buttonClicked(); };
    startTimer (16);
}

SplashComponent::~SplashComponent()
{
    // Members are destroyed before the Timer base, so the ticks are ended here, while everything
    // timerCallback() uses still exists.
    stopTimer();
}

void SplashComponent::buttonClicked()
{
    if (! continueButton.isEnabled())
        return;

    // Disabling comes before the callback, so a further click, even one arriving while onContinue
    // runs, stops at the check above. Nothing in this class enables the button again, so
    // onContinue runs at most once unless a caller does.
    continueButton.setEnabled (false);

    if (onContinue != nullptr)
        onContinue();
}

juce::Rectangle<int> SplashComponent::statusRowBounds (int width, int height) noexcept
{
    // Must cover the row where paint() draws the status, 36 px above the bottom and 20 px high. A
    // height of 360 gives top 324 and height 20; a height of 10 gives an empty row instead of a
    // negative one.
    const auto top = juce::jmax (height - 36, 0);
    return { 0, top, width, juce::jmax (height - 16 - top, 0) };
}

juce::Rectangle<int> SplashComponent::progressStripBounds (int width, int height) noexcept
{
    return { 0, juce::jmax (height - 2, 0), width, juce::jmin (2, height) };
}

float SplashComponent::fadeInOpacity (double msSinceFirstPaint) noexcept
{
    // Clamping keeps late frames at full opacity. At 300 ms t is 0.5 and the result 1 - 0.125 =
    // 0.875; from 600 ms on it is exactly 1, which paint() relies on to end the intro.
    const auto t = juce::jlimit (0.0, 1.0, msSinceFirstPaint / fadeInMs);
    return (float) (1.0 - std::pow (1.0 - t, 3.0));
}

float SplashComponent::sweepX (double msSinceStart, float width) noexcept
{
    // Each period eases in and out from -120 to the component's width, so the jump back happens
    // out of sight. For width 560, 450 ms gives phase 0.25, eased 0.125 and x = 680 * 0.125 - 120
    // = -35; 900 ms gives 220.
    const auto phase = std::fmod (juce::jmax (msSinceStart, 0.0), sweepPeriodMs) / sweepPeriodMs;
    const auto eased = phase < 0.5 ? 2.0 * phase * phase
                                   : 1.0 - std::pow (2.0 - 2.0 * phase, 2.0) / 2.0;
    return (float) ((width + sweepWidth) * eased - sweepWidth);
}

void SplashComponent::setStatus (const juce::String& text)
{
    status = text.trimCharactersAtEnd (".");
    repaint (statusRowBounds (getWidth(), getHeight()));
}

void SplashComponent::holdStatus (const juce::String& text)
{
    auto replacement = text;
    // The guard is declared after replacement and so is destroyed first: the old text, swapped
    // into replacement, is released once the lock is free.
    const std::lock_guard guard (pendingLock);
    std::swap (pendingStatus, replacement);
}

void SplashComponent::enterDeferredStatus()
{
    deferredStatus = true;
    // Drops text held from before, so that it cannot appear when this deferral ends.
    holdStatus ({});
}

void SplashComponent::leaveDeferredStatus()
{
    deferredStatus = false;

    juce::String held;
    {
        const std::lock_guard guard (pendingLock);
        // Swapping takes the text and leaves the pending one empty in a single step. The lock ends
        // with this block, so setStatus() and its repaint run without it.
        std::swap (held, pendingStatus);
    }

    // An empty held-back status leaves the shown one as it is.
    if (held.isNotEmpty())
        setStatus (held);
}

void SplashComponent::offerContinue()
{
    if (! continueButton.isVisible())
        continueButton.setVisible (true);

    // Only a component on screen can take the focus. In a splash that was never put on the desktop
    // the button still becomes visible, which isContinueOffered() reports.
    if (isShowing())
        continueButton.grabKeyboardFocus();
}

void SplashComponent::resized()
{
    // Measured with the 12 px font that paintButton() uses, plus 12 px of padding on either side.
    // The button ends 42 px above the bottom, 6 px clear of the status row.
    const auto textWidth = juce::Font (12.0f).getStringWidthFloat (continueButton.getButtonText());
    continueButton.setBounds (20, getHeight() - 68, (int) std::ceil (textWidth) + 24, 26);
}

void SplashComponent::timerCallback()
{
    if (auto strip = progressStripBounds (getWidth(), getHeight()); ! strip.isEmpty())
        repaint (strip);

    // paint() sets the flag, not this timer, so full repaints go on until the final, fully opaque
    // frame has really been drawn.
    if (! introFinished)
        repaint();
}

void SplashComponent::paint (juce::Graphics& g)
{
    const auto w = (float) getWidth(), h = (float) getHeight();
    const auto now = nowMs();

    if (onPaintArea != nullptr)
        onPaintArea (g.getClipBounds());

    // Zero means not painted yet. Counting from the first paint keeps a slow start from using up
    // the fade-in before anything is visible.
    if (firstPaintMs == 0)
        firstPaintMs = now;

    // Background, clipped to the rounded outline.
    {
        juce::Path outline;
        outline.addRoundedRectangle (0.0f, 0.0f, w, h, 12.0f);
        // This clip holds for the rest of paint(), so the corners stay transparent; the component
        // is not opaque for that reason.
        g.reduceClipRegion (outline);
    }
    g.fillAll (juce::Colour (0xff0b0b0c));

    // After the fade-in only the progress strip is repainted; everything that cannot reach the
    // dirty area is skipped rather than drawn into a clip that throws it away.
    // Top glow: an ellipse 0.7 w across and 0.55 h down from just above the top edge.
    if (h > 0 && g.clipRegionIntersects (juce::Rectangle<float> (0.0f, 0.0f, w, 0.5f * h + 1.0f).getSmallestIntegerContainer()))
    {
        juce::Graphics::ScopedSaveState state (g);
        // The gradient is a circle of radius 0.55 h, stretched sideways about the centre line. At
        // 560 x 360 the radius is 198 and sx about 1.98, giving 392 px to each side. From its
        // centre at y = -18 it reaches down to 180, half the height, which is what the clip test
        // above allows for. That test also keeps h = 0 out of this division.
        const auto sx = (0.7f * w) / (0.55f * h);
        g.addTransform (juce::AffineTransform::scale (sx, 1.0f, w / 2.0f, 0.0f));
        juce::ColourGradient glow (whiteAt (14), w / 2.0f, -0.05f * h,
                                   whiteAt (14).withAlpha ((juce::uint8) 0), w / 2.0f, -0.05f * h + 0.55f * h, true);
        g.setGradientFill (glow);
        // Larger than the component on every side, because the fill is scaled too and must still
        // cover the whole width.
        g.fillRect (-w, -w, 3.0f * w, 2.0f * w + h);
    }

    g.setColour (whiteAt (18));
    // The half-pixel inset puts the 1 px line on whole pixels, and the radius shrinks with it from
    // 12 to 11.5.
    g.drawRoundedRectangle (0.5f, 0.5f, juce::jmax (w - 1.0f, 0.0f), juce::jmax (h - 1.0f, 0.0f), 11.5f, 1.0f);

    // Logo and title, fading in and rising 6 px over 600 ms from the first paint.
    const auto e = fadeInOpacity (now - firstPaintMs);
    const auto rise = (1.0f - e) * 6.0f;
    const bool layered = e < 1.0f;

    if (! layered)
        introFinished = true;

    // At 560 x 360 with the rise finished, the logo's corner is at (232, 88) and the title starts
    // at 210. The brand area begins 30 px above the logo so that a repaint touching only the
    // shadow still draws it.
    const auto y0 = h / 2.0f - 16.0f - 76.0f + rise;
    const auto x0 = w / 2.0f - (float) logoSize / 2.0f;
    const auto semibold = titleFont ("Semibold");
    const auto textTop = y0 + (float) logoSize + 26.0f;
    const auto brandArea = juce::Rectangle<float> (0.0f, y0 - (float) logoShadowRadius,
                                                   w, textTop + semibold.getHeight() + 4.0f - (y0 - (float) logoShadowRadius));

    if (g.clipRegionIntersects (brandArea.getSmallestIntegerContainer()))
    {
        juce::Graphics::ScopedSaveState state (g);

        // The layer fades shadow, logo and title as one picture, so overlapping parts do not show
        // through each other. It must be closed below under the same condition.
        if (layered)
            g.beginTransparencyLayer (e);

        if (logoCache.isNull() && ! logoUnavailable)
        {
            // Loading happens on the first paint that reaches this area. A failure is remembered,
            // so later frames do not search and decode again.
            const auto logo = productLogo();
            if (logo.isValid())
                logoCache = logo.rescaled (logoSize, logoSize, juce::Graphics::highResamplingQuality);
            else
                logoUnavailable = true;   // the title still goes where it always goes
        }

        // Built from the scaled logo, because the shadow's 30 px blur and 10 px drop are meant at
        // the size drawn.
        if (logoCache.isValid() && logoShadowCache.isNull())
            logoShadowCache = renderLogoShadow (logoCache);

        if (logoCache.isValid())
        {
            // Moves back by the image's 30 px margin. The 10 px drop is already in the image and
            // must not be added here.
            g.drawImageTransformed (logoShadowCache,
                                    juce::AffineTransform::translation (x0 - (float) logoShadowRadius, y0 - (float) logoShadowRadius));

            g.setOpacity (1.0f);
            g.drawImage (logoCache, { x0, y0, (float) logoSize, (float) logoSize }, juce::RectanglePlacement::centred);
        }

        const auto light = titleFont ("Light");
        const auto w1 = semibold.getStringWidthFloat ("Ostrevane");
        const auto w2 = light.getStringWidthFloat ("Pro");
        // Both words use the semibold face's ascent, so they stand on one baseline; x1 centres the
        // pair including its 10 px gap.
        const auto baseline = textTop + semibold.getAscent();
        const auto x1 = w / 2.0f - (w1 + 10.0f + w2) / 2.0f;

        g.setColour (juce::Colour (0xfff5f5f5));
        g.setFont (semibold);
        g.drawSingleLineText ("Ostrevane", juce::roundToInt (x1), juce::roundToInt (baseline));

        g.setColour (whiteAt (102));
        g.setFont (light);
        g.drawSingleLineText ("Pro", juce::roundToInt (x1 + w1 + 10.0f), juce::roundToInt (baseline));

        if (layered)
            g.endTransparencyLayer();
    }

    // Version, then the status line beside it.
    if (g.clipRegionIntersects (juce::Rectangle<float> (0.0f, h - 36.0f, w, 20.0f).getSmallestIntegerContainer()))
    {
        const juce::Font versionFont (juce::Font::getDefaultMonospacedFontName(), 11.0f, juce::Font::plain);
        const auto r = versionFont.getStringWidthFloat (versionText);
        g.setColour (whiteAt (71));
        g.setFont (versionFont);
        g.drawText (versionText, juce::Rectangle<float> (w - 20.0f - r - 2.0f, h - 36.0f, r + 2.0f, 20.0f),
                    juce::Justification::centredRight, false);

        g.setColour (whiteAt (128));
        g.setFont (juce::Font (12.0f));
        // The width leaves 20 px at each side and 16 px before the version text. With r = 40 at
        // width 560, the status gets 464 px and longer text ends in an ellipsis.
        g.drawText (status, juce::Rectangle<float> (20.0f, h - 36.0f, juce::jmax (w - 40.0f - r - 16.0f, 0.0f), 20.0f),
                    juce::Justification::centredLeft, true);
    }

    // Progress track and the sweep crossing it every 1800 ms.
    g.setColour (whiteAt (15));
    g.fillRect (0.0f, h - 2.0f, w, 2.0f);

    const auto x = sweepX (now - sweepStartMs, w);
    // Transparent at both ends and brightest 60 px in. The clip cuts off whatever lies outside the
    // component while the sweep enters or leaves.
    juce::ColourGradient sweep (whiteAt (0), x, 0.0f, whiteAt (0), x + sweepWidth, 0.0f, false);
    sweep.addColour (0.5, whiteAt (230));
    g.setGradientFill (sweep);
    g.fillRect (x, h - 2.0f, sweepWidth, 2.0f);
}

//==============================================================================
juce::Rectangle<int> SplashWindow::boundsForUserArea (juce::Rectangle<int> area) noexcept
{
    // A 1920 x 1040 area at the origin gives (680, 340). An empty area, as when there is no
    // display, centres the splash on the origin at (-280, -180).
    return { area.getX() + area.getWidth() / 2 - splashWidth / 2,
             area.getY() + area.getHeight() / 2 - splashHeight / 2,
             splashWidth, splashHeight };
}

SplashWindow::SplashWindow (bool putOnDesktop)
    : onDesktop (putOnDesktop)
{
    setOpaque (false);
    addAndMakeVisible (content);
    // The callback is looked up at the click, so the owner may set onContinueInBackground after
    // construction.
    content.onContinue = [this]
    {
        if (onContinueInBackground != nullptr)
            onContinueInBackground();
    };

    juce::Rectangle<int> userArea;
    if (auto* display = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay())
        userArea = display->userArea;

    // Bounds are set before the window goes on the desktop, so it first appears in its final place
    // with its content laid out.
    setBounds (boundsForUserArea (userArea));

    if (onDesktop)
    {
        addToDesktop (juce::ComponentPeer::windowIsTemporary | juce::ComponentPeer::windowHasDropShadow);
        setVisible (true);
        toFront (true);
    }
}

SplashWindow::~SplashWindow()
{
    // This is the class's own isOnDesktop(), which hides Component's and returns the constructor's
    // flag.
    if (isOnDesktop())
        removeFromDesktop();
}

void SplashWindow::setStatus (const juce::String& text)
{
    // The flag is atomic and holdStatus() touches only the locked text, which is what lets other
    // threads call this while deferred. The other branch repaints and belongs to the message
    // thread.
    if (content.isDeferringStatus())
        content.holdStatus (text);
    else
        content.setStatus (text);
}

void SplashWindow::setDeferredStatusMode (bool shouldDefer)
{
    if (shouldDefer)
        content.enterDeferredStatus();
    else
        content.leaveDeferredStatus();
}

void SplashWindow::resized()
{
    content.setBounds (getLocalBounds());
}

} // namespace ostrevane
