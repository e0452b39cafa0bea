#include "te/hosting/Lv2SuilEditor.h"

#include "platform/GtkLibrary.h"
#include "te/hosting/Lv2Ports.h"
#include "te/hosting/Lv2UridMap.h"


#include <lv2/ui/ui.h>
#include <suil/suil.h>

#include <dlfcn.h>
#include <gtk/gtk.h>
#include <gdk/gdkx.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

namespace te
{

namespace
{
    /** suil, opened by the first editor that asks for it: a start that shows no plug-in UI
        never maps it, nor the toolkit modules it loads. */
    struct SuilApi
    {
        decltype (&suil_host_new) hostNew = nullptr;
        decltype (&suil_host_set_touch_func) hostSetTouchFunc = nullptr;
        decltype (&suil_host_free) hostFree = nullptr;
        decltype (&suil_ui_supported) uiSupported = nullptr;
        decltype (&suil_instance_new) instanceNew = nullptr;
        decltype (&suil_instance_free) instanceFree = nullptr;
        decltype (&suil_instance_get_widget) instanceGetWidget = nullptr;
        decltype (&suil_instance_port_event) instancePortEvent = nullptr;

        static const SuilApi* get()
        {
            JUCE_ASSERT_MESSAGE_THREAD
            static const SuilApi api = open();
            return api.hostNew != nullptr ? &api : nullptr;
        }

    private:
        static SuilApi open()
        {
            SuilApi api;
            auto* lib = dlopen ("libsuil-0.so.0", RTLD_NOW | RTLD_LOCAL);

            if (lib == nullptr)
                return api;

            bool complete = true;
            const auto bind = [lib, &complete] (auto& entry, const char* name)
            {
                entry = reinterpret_cast<std::remove_reference_t<decltype (entry)>> (dlsym (lib, name));
                complete = complete && entry != nullptr;
            };

            bind (api.hostNew, "suil_host_new");
            bind (api.hostSetTouchFunc, "suil_host_set_touch_func");
            bind (api.hostFree, "suil_host_free");
            bind (api.uiSupported, "suil_ui_supported");
            bind (api.instanceNew, "suil_instance_new");
            bind (api.instanceFree, "suil_instance_free");
            bind (api.instanceGetWidget, "suil_instance_get_widget");
            bind (api.instancePortEvent, "suil_instance_port_event");

            // The library stays open for the rest of the process: the modules it loaded
            // hold GTK types that cannot be unregistered.
            if (! complete)
                api.hostNew = nullptr;

            return api;
        }
    };

    unsigned suilSupport (const char* hostType, const char* uiType)
    {
        const auto* suil = SuilApi::get();
        return suil != nullptr ? suil->uiSupported (hostType, uiType) : 0;
    }
} // namespace

struct Lv2SuilEditor::Impl
{
    struct Port
    {
        uint32_t index;
        juce::AudioProcessorParameter* parameter;
        float min, max;
        float sent = std::numeric_limits<float>::quiet_NaN();
        bool touched = false;
    };

    explicit Impl (const SuilApi& api) : suil (api) {}

    ~Impl()
    {
        releaseUi();

        if (host != nullptr)
            suil.hostFree (host);
    }

    /** The UI goes first, with every window it drew into still in place; then its window. */
    void releaseUi()
    {
        closed = true;

        if (instance != nullptr)
            suil.instanceFree (std::exchange (instance, nullptr));

        widget = nullptr;

        if (window != nullptr)
        {
            gtk_widget_destroy (std::exchange (window, nullptr));

            // Gone from the screen now, even when no round of GLib's loop follows (the
            // last user of the loop may be this editor).
            gdk_display_flush (gdk_display_get_default());
        }

        if (wake != nullptr)
            wake();
    }

    /** The user closed the window: the editor's owner decides, on a later message. */
    static gboolean deleteRequested (GtkWidget*, GdkEvent*, gpointer data)
    {
        auto* self = static_cast<Impl*> (data);

        if (self->owner != nullptr)
            juce::MessageManager::callAsync ([editor = juce::Component::SafePointer<Lv2SuilEditor> (self->owner)]
            {
                if (editor != nullptr && editor->onWindowClosed != nullptr)
                    editor->onWindowClosed();
            });

        return TRUE;
    }

    Port* findPort (uint32_t index)
    {
        for (auto& p : ports)
            if (p.index == index)
                return &p;

        return nullptr;
    }

    static void write (SuilController controller, uint32_t portIndex, uint32_t size, uint32_t protocol, const void* buffer)
    {
        auto* self = static_cast<Impl*> (controller);

        // Only float control values are ports of this host.
        if (self->owner != nullptr && protocol == 0 && size == sizeof (float) && buffer != nullptr)
        {
            float value;
            std::memcpy (&value, buffer, sizeof (value));
            self->owner->writePort (portIndex, value);
        }
    }

    static uint32_t portIndex (SuilController controller, const char* symbol)
    {
        auto* self = static_cast<Impl*> (controller);

        for (const auto& c : self->description.controls)
            if (symbol != nullptr && c.symbol == symbol)
                return c.index;

        return LV2UI_INVALID_PORT_INDEX;
    }

    static void touch (SuilController controller, uint32_t portIndex, bool grabbed)
    {
        auto* self = static_cast<Impl*> (controller);
        if (self->owner != nullptr)
            self->owner->touchPort (portIndex, grabbed);
    }

    const SuilApi& suil;
    Lv2UiDescription description;
    std::vector<Port> ports;
    Lv2SuilEditor* owner = nullptr;
    std::function<void()> wake;

    Lv2UridMap urids;
    LV2_Feature idleEntry { LV2_UI__idleInterface, nullptr };
    const LV2_Feature* features[4] { &urids.mapEntry, &urids.unmapEntry, &idleEntry, nullptr };

    SuilHost* host = nullptr;
    SuilInstance* instance = nullptr;
    GtkWidget* widget = nullptr;   // suil's wrapper of the UI, owned by the instance
    GtkWidget* window = nullptr;   // the UI's own top-level window
    bool shown = false;
    bool closed = false;
    int uiWidth = 0, uiHeight = 0;
};

//==============================================================================
bool Lv2SuilEditor::canShowUis()
{
    // A start without windows never loads GTK: there is nothing to show a UI on.
    if (! ostrevane::platform::gtk::isLoaded())
        return false;

    auto* display = gdk_display_get_default();
    return display != nullptr && GDK_IS_X11_DISPLAY (display) && SuilApi::get() != nullptr;
}

std::unique_ptr<juce::AudioProcessorEditor> Lv2SuilEditor::create (juce::AudioPluginInstance& instance, std::function<void()> wakeMainLoop,
                                                                   bool& hasUi, juce::String& reason)
{
    hasUi = false;

    if (! canShowUis())
        return {};

    const auto pluginUri = instance.getPluginDescription().fileOrIdentifier;
    auto description = Lv2UiDescription::find (pluginUri, LV2_UI__Gtk3UI, suilSupport);

    if (! description.has_value())
        return {};

    hasUi = true;
    auto impl = std::make_unique<Impl> (*SuilApi::get());
    impl->description = std::move (*description);
    impl->wake = std::move (wakeMainLoop);

    for (const auto& c : impl->description.controls)
    {
        juce::AudioProcessorParameter* parameter = nullptr;

        for (auto* p : instance.getParameters())
            if (auto* withId = dynamic_cast<juce::HostedAudioProcessorParameter*> (p); withId != nullptr && withId->getParameterID() == "sym:" + c.symbol)
                parameter = p;

        if (c.isInput && parameter != nullptr && c.max > c.min)
            impl->ports.push_back ({ c.index, parameter, c.min, c.max });
    }

    const auto& suil = impl->suil;
    impl->host = suil.hostNew (Impl::write, Impl::portIndex, nullptr, nullptr);

    if (impl->host == nullptr)
    {
        reason = "its LV2 UI host could not be made";
        return {};
    }

    suil.hostSetTouchFunc (impl->host, Impl::touch);

    const auto& d = impl->description;
    impl->instance = suil.instanceNew (impl->host, impl.get(), LV2_UI__Gtk3UI, pluginUri.toRawUTF8(), d.uiUri.toRawUTF8(),
                                       d.uiTypeUri.toRawUTF8(), d.bundlePath.toRawUTF8(), d.binaryPath.toRawUTF8(), impl->features);

    if (impl->instance == nullptr)
    {
        reason = "its LV2 UI could not be instantiated";
        return {};
    }

    impl->widget = static_cast<GtkWidget*> (suil.instanceGetWidget (impl->instance));

    if (impl->widget == nullptr || ! GTK_IS_WIDGET (impl->widget))
    {
        impl->releaseUi();
        reason = "its LV2 UI made no widget";
        return {};
    }

    // A window of its own, as LV2 hosts on this desktop give a UI: GTK sizes it to what the
    // UI asks for before it maps, and the UI draws in it on GTK's own connection to the
    // display. It shows when the editor is presented.
    impl->window = gtk_window_new (GTK_WINDOW_TOPLEVEL);
    gtk_window_set_resizable (GTK_WINDOW (impl->window), FALSE);
    gtk_window_set_position (GTK_WINDOW (impl->window), GTK_WIN_POS_CENTER);
    gtk_window_set_title (GTK_WINDOW (impl->window), instance.getName().toRawUTF8());
    g_signal_connect (impl->window, "delete-event", G_CALLBACK (Impl::deleteRequested), impl.get());
    gtk_container_add (GTK_CONTAINER (impl->window), impl->widget);

    return std::unique_ptr<juce::AudioProcessorEditor> (new Lv2SuilEditor (instance, std::move (impl)));
}

Lv2SuilEditor::Lv2SuilEditor (juce::AudioPluginInstance& instance, std::unique_ptr<Impl> made)
    : juce::AudioProcessorEditor (instance), impl (std::move (made))
{
    impl->owner = this;
    followUiSize();

    if (getWidth() <= 0 || getHeight() <= 0)
        setSize (400, 300);

    // The UI shows the plug-in's values from its first frame.
    sendChangedValues();
    startTimerHz (30);
}

Lv2SuilEditor::~Lv2SuilEditor()
{
    stopTimer();
    impl->owner = nullptr;
    impl.reset();
}

void Lv2SuilEditor::parentHierarchyChanged()
{
    // Taken out of its place: the UI and its window go now, and are never called again.
    if (getParentComponent() != nullptr)
    {
        placed = true;
    }
    else if (placed)
    {
        stopTimer();
        impl->releaseUi();
    }
}

void Lv2SuilEditor::setWindowTitle (const juce::String& title)
{
    if (impl->window != nullptr && title.isNotEmpty())
        gtk_window_set_title (GTK_WINDOW (impl->window), title.toRawUTF8());
}

void Lv2SuilEditor::present()
{
    if (impl->closed || impl->window == nullptr)
        return;

    if (! std::exchange (impl->shown, true))
        gtk_widget_show_all (impl->window);

    gtk_window_present (GTK_WINDOW (impl->window));

    if (impl->wake != nullptr)
        impl->wake();
}

unsigned long Lv2SuilEditor::getUiWindowId() const
{
    auto* gdkWindow = impl->window != nullptr ? gtk_widget_get_window (impl->window) : nullptr;
    return gdkWindow != nullptr ? (unsigned long) gdk_x11_window_get_xid (gdkWindow) : 0;
}

void Lv2SuilEditor::followUiSize()
{
    if (impl->widget == nullptr)
        return;

    GtkRequisition natural {};
    gtk_widget_get_preferred_size (impl->widget, nullptr, &natural);

    // A UI squeezed by a window manager can report sizes no window takes: those are not
    // followed.
    constexpr int largest = 10000;

    if (natural.width > 0 && natural.height > 0 && natural.width <= largest && natural.height <= largest
        && (natural.width != impl->uiWidth || natural.height != impl->uiHeight))
    {
        impl->uiWidth = natural.width;
        impl->uiHeight = natural.height;
        setSize (natural.width, natural.height);
    }
}

juce::AudioProcessorParameter* Lv2SuilEditor::getParameterForPort (uint32_t portIndex) const
{
    auto* port = impl->findPort (portIndex);
    return port != nullptr ? port->parameter : nullptr;
}

float Lv2SuilEditor::getValueSentToUi (uint32_t portIndex) const
{
    auto* port = impl->findPort (portIndex);
    return port != nullptr ? port->sent : std::numeric_limits<float>::quiet_NaN();
}

void Lv2SuilEditor::writePort (uint32_t portIndex, float value)
{
    auto* port = impl->findPort (portIndex);

    if (port == nullptr || ! std::isfinite (value))
        return;

    const auto normalised = juce::jlimit (0.0f, 1.0f, (value - port->min) / (port->max - port->min));

    // What the UI wrote it already shows: it is not told again.
    port->sent = port->min + normalised * (port->max - port->min);

    if (port->parameter->getValue() == normalised)
        return;

    if (port->touched)
    {
        port->parameter->setValueNotifyingHost (normalised);
        return;
    }

    port->parameter->beginChangeGesture();
    port->parameter->setValueNotifyingHost (normalised);
    port->parameter->endChangeGesture();
}

void Lv2SuilEditor::touchPort (uint32_t portIndex, bool grabbed)
{
    auto* port = impl->findPort (portIndex);

    if (port == nullptr || port->touched == grabbed)
        return;

    port->touched = grabbed;

    if (grabbed)
        port->parameter->beginChangeGesture();
    else
        port->parameter->endChangeGesture();
}

void Lv2SuilEditor::sendChangedValues()
{
    if (impl->instance == nullptr)
        return;

    for (auto& port : impl->ports)
    {
        const float value = port.min + port.parameter->getValue() * (port.max - port.min);

        if (value != port.sent)
        {
            port.sent = value;
            impl->suil.instancePortEvent (impl->instance, port.index, sizeof (float), 0, &value);
        }
    }
}

void Lv2SuilEditor::timerCallback()
{
    // suil runs the UI's idle interface on GLib's main context; this keeps the editor at
    // the UI's size and the UI's values current.
    if (impl->closed)
        return;

    followUiSize();
    sendChangedValues();
}

} // namespace te
