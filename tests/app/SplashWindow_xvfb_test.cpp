// Google Test comes before any header that brings in Xlib, whose macros (None, Bool,
// Status) would otherwise rewrite names inside it.
#include <gtest/gtest.h>

#include "app/SplashWindow.h"
#include "support/platform/IgnoreXErrors.h"


#include <X11/Xlib.h>
#include <X11/Xutil.h>

using ostrevane::SplashComponent;
using ostrevane::SplashWindow;

namespace
{
    /** A bare X server does not know some window properties the framework writes; the
        application ignores such errors (the framework installs that handler only in a
        standalone application), and so does the test. */
    using ostrevane::test::IgnoreXErrors;

    /** Runs the message loop until the condition holds or a generous time-out passes. */
    bool waitFor (const std::function<bool()>& condition)
    {
        for (int i = 0; i < 4000 && ! condition(); ++i)
            juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
        return condition();
    }

    /** What the X server shows in the window (not what the component would draw). */
    juce::Image grabWindow (::Display* display, ::Window window, int width, int height)
    {
        juce::Image image (juce::Image::RGB, width, height, true);
        auto* x = XGetImage (display, window, 0, 0, (unsigned) width, (unsigned) height, AllPlanes, ZPixmap);

        if (x == nullptr)
            return {};

        for (int py = 0; py < height; ++py)
            for (int px = 0; px < width; ++px)
            {
                const auto pixel = XGetPixel (x, px, py);
                image.setPixelAt (px, py, juce::Colour ((juce::uint8) ((pixel >> 16) & 0xff),
                                                        (juce::uint8) ((pixel >> 8) & 0xff),
                                                        (juce::uint8) (pixel & 0xff)));
            }

        XDestroyImage (x);
        return image;
    }
}

// The splash on a real display: placed on the user area, faded in, and afterwards
// repainting nothing but its 2 px progress strip. A screenshot is kept for the run.
TEST (SplashOnDisplay, ShowsCentredFadesInThenRepaintsOnlyTheStripAndIsPhotographed)
{
    IgnoreXErrors ignoreXErrors;
    juce::ScopedJuceInitialiser_GUI gui;
    auto* display = XOpenDisplay (nullptr);
    ASSERT_NE (display, nullptr);

    SplashWindow splash (true);
    splash.setStatus ("Scanning audio devices...");

    const auto userArea = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay()->userArea;
    EXPECT_EQ (splash.getBounds(), SplashWindow::boundsForUserArea (userArea));
    EXPECT_EQ (splash.getBounds().getCentre(), userArea.getCentre());
    ASSERT_NE (splash.getPeer(), nullptr);

    ASSERT_TRUE (waitFor ([&] { return splash.hasFinishedFadeIn(); })) << "the fade-in never finished";

    // From here only the strip is asked for: the areas of twenty sweep ticks are gathered
    // and every one must lie in the strip.
    const auto strip = SplashComponent::progressStripBounds (splash.getWidth(), splash.getHeight());
    std::vector<juce::Rectangle<int>> painted;
    splash.content.onPaintArea = [&] (juce::Rectangle<int> area) { painted.push_back (area); };

    waitFor ([&] { return painted.size() >= 20; });
    splash.content.onPaintArea = nullptr;

    ASSERT_FALSE (painted.empty()) << "the sweep stopped painting";
    for (auto& area : painted)
        EXPECT_TRUE (strip.contains (area)) << area.toString() << " is outside the strip " << strip.toString();

    // What the display shows: the dark background with a lighter logo and text on it.
    const auto window = (::Window) reinterpret_cast<juce::pointer_sized_uint> (splash.getPeer()->getNativeHandle());
    XSync (display, False);
    const auto shot = grabWindow (display, window, splash.getWidth(), splash.getHeight());
    ASSERT_TRUE (shot.isValid());

    int bright = 0;
    for (int y = 0; y < shot.getHeight(); y += 2)
        for (int x = 0; x < shot.getWidth(); x += 2)
            if (shot.getPixelAt (x, y).getBrightness() > 0.5f)
                ++bright;

    const auto corner = shot.getPixelAt (splash.getWidth() / 2, 40);
    EXPECT_LT (corner.getBrightness(), 0.2f) << "the background is dark";
    EXPECT_GT (bright, 100) << "the logo and the texts are on screen";

    // Kept as an artifact of the run, not compared.
    const auto shots = juce::File::getCurrentWorkingDirectory().getChildFile ("screenshots");
    shots.createDirectory();
    juce::FileOutputStream out (shots.getChildFile ("splash.png"));
    if (out.openedOk())
    {
        out.setPosition (0);
        out.truncate();
        juce::PNGImageFormat().writeImageToStream (shot, out);
    }

    XCloseDisplay (display);
}
