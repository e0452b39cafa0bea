#pragma once

#include "platform/webview/WebView.h"

namespace ostrevane::test
{

/** A web view whose page life the test drives: it records loads and pushes, and fires
    the page events on demand. */
class FakeWebView final : public platform::WebView
{
public:
    void setNativeFunction (NativeFunction f) override      { nativeFunction = std::move (f); }
    void setResourceProvider (ResourceProvider p) override  { resourceProvider = std::move (p); }
    void setEvents (Events e) override                      { events = std::move (e); }
    void setBackgroundColour (juce::Colour c) override      { background = c; }
    void loadPage (const juce::String& path) override       { loads.add (path); }
    void pushEvent (const juce::String& envelope) override  { pushes.add (envelope); }
    juce::String resourceProviderRoot() const override      { return "ostrevane://app/"; }
    void grabWebKeyboardFocus() override                    { ++focusGrabs; }
    juce::Component* getComponent() noexcept override       { return nullptr; }
    juce::String getOriginTag() const override              { return {}; }

    NativeFunction nativeFunction;
    ResourceProvider resourceProvider;
    Events events;
    juce::Colour background;
    juce::StringArray loads, pushes;
    int focusGrabs = 0;
};

/** Makes FakeWebViews and keeps a pointer to the last one. */
class FakeWebViewFactory final : public platform::WebViewFactory
{
public:
    std::unique_ptr<platform::WebView> create (const juce::String&) override
    {
        auto view = std::make_unique<FakeWebView>();
        last = view.get();
        return view;
    }

    FakeWebView* last = nullptr;
};

} // namespace ostrevane::test
