/*
 * Looks up installed LV2 plug-ins by URI through lilv, reports on their ports, choices and user
 * interfaces, rewrites saved states and runs instances directly. Lookups go through one
 * process-wide Descriptions object, and a plug-in that is not found gives an empty result or, when
 * a state is being rewritten, the text unchanged. For a direct instance, create checks features
 * and ports and then calls prepare, which instantiates, connects the ports, loads the control
 * values and activates, in that order. After that, run copies the bound parameters into the
 * controls before each block. The plug-in reads and writes memory owned by Lv2DirectInstance, so
 * its buffers and control list must stay where they are while connected.
 */
#include "te/hosting/Lv2Ports.h"
#include "te/hosting/Lv2UridMap.h"
#include "te/hosting/ZeroedAllocations.h"

#include <lilv/lilv.h>
#include <lv2/urid/urid.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>

namespace te
{

namespace
{
    // One description world for the process: loading every bundle is the slow part, and
    // installed plug-ins do not change under a running host often enough to matter.
    struct Descriptions
    {
        Descriptions()
        {
            // The member initialisers have already run here, so world exists. Plug-ins can be
            // found by URI only after their bundles are loaded.
            lilv_world_load_all (world);

            for (auto [node, uri] : { std::pair { &audioPort, LILV_URI_AUDIO_PORT }, { &controlPort, LILV_URI_CONTROL_PORT },
                                      { &inputPort, LILV_URI_INPUT_PORT }, { &outputPort, LILV_URI_OUTPUT_PORT },
                                      { &optional, "http://lv2plug.in/ns/lv2core#connectionOptional" } })
                *node = lilv_new_uri (world, uri);
        }

        ~Descriptions()
        {
            // The nodes were made in this world, so they go before it does.
            for (auto* n : { audioPort, controlPort, inputPort, outputPort, optional })
                lilv_node_free (n);

            lilv_world_free (world);
        }

        // The returned plug-in belongs to the world: callers must not free it, and may keep the
        // pointer as long as Descriptions lives. The result is null when nothing with that URI is
        // installed.
        const LilvPlugin* findPlugin (const juce::String& uri) const
        {
            auto* uriNode = lilv_new_uri (world, uri.toRawUTF8());

            // lilv gives no node for text that is not a URI, for example a plain name without a
            // scheme.
            if (uriNode == nullptr)
                return nullptr;

            const auto* plugin = lilv_plugins_get_by_uri (lilv_world_get_all_plugins (world), uriNode);
            lilv_node_free (uriNode);
            return plugin;
        }

        LilvWorld* world = lilv_world_new();
        LilvNode* audioPort = nullptr;
        LilvNode* controlPort = nullptr;
        LilvNode* inputPort = nullptr;
        LilvNode* outputPort = nullptr;
        LilvNode* optional = nullptr;
        Lv2UridMap urids;
    };

    // The static is built on the first call, so whichever lookup comes first waits for all bundles
    // to load. C++ makes that construction happen once even when threads race to it.
    Descriptions& descriptions()
    {
        static Descriptions d;
        return d;
    }
}

//==============================================================================
juce::String lv2LibraryPath (const juce::String& uri)
{
    // A null plug-in passes through as a null library, so a plug-in that is not installed and one
    // without a library URI both end in the empty string below.
    const auto* plugin = descriptions().findPlugin (uri);
    const auto* library = plugin != nullptr ? lilv_plugin_get_library_uri (plugin) : nullptr;

    if (library == nullptr || ! lilv_node_is_uri (library))
        return {};

    // This turns a file URI into a plain path in memory that lilv allocates. The text is copied
    // into a juce::String before lilv_free releases it.
    char* path = lilv_file_uri_parse (lilv_node_as_uri (library), nullptr);

    if (path == nullptr)
        return {};

    const auto result = juce::String::fromUTF8 (path);
    lilv_free (path);
    return result;
}

// Counts the audio ports that a host has to connect. An empty optional means the plug-in was not
// found, whereas a plug-in without audio ports gives a count of zeros.
std::optional<Lv2PortCount> Lv2PortCount::find (const juce::String& uri)
{
    auto& d = descriptions();
    const auto* plugin = d.findPlugin (uri);

    if (plugin == nullptr)
        return {};

    Lv2PortCount count;

    for (uint32_t i = 0, n = lilv_plugin_get_num_ports (plugin); i < n; ++i)
    {
        const auto* port = lilv_plugin_get_port_by_index (plugin, i);

        // A port marked connectionOptional may be left unconnected, so it puts no demand on the
        // host: four audio inputs of which two are optional count as two.
        if (! lilv_port_is_a (plugin, port, d.audioPort) || lilv_port_has_property (plugin, port, d.optional))
            continue;

        if (lilv_port_is_a (plugin, port, d.inputPort))
            ++count.requiredInputs;
        else if (lilv_port_is_a (plugin, port, d.outputPort))
            ++count.requiredOutputs;
    }

    return count;
}

// Returns an empty string when the channels suffice, otherwise one sentence for the user. Only a
// shortage refuses; spare channels are fine. Inputs are tested first, so a plug-in short on both
// sides is reported for its inputs. With 4 required inputs and 2 channels the text ends "it has 4
// audio inputs but offers 2 channels for them".
juce::String Lv2PortCount::refusalFor (const juce::String& name, const Lv2PortCount& count,
                                       int inputChannels, int outputChannels)
{
    auto describe = [] (int ports, int channels, const char* direction)
    {
        return juce::String (ports) + " audio " + direction + "s but offers " + juce::String (channels)
                 + " channel" + (channels == 1 ? "" : "s") + " for them";
    };

    if (count.requiredInputs > inputChannels)
        return name + " cannot be hosted: it has " + describe (count.requiredInputs, inputChannels, "input");

    if (count.requiredOutputs > outputChannels)
        return name + " cannot be hosted: it has " + describe (count.requiredOutputs, outputChannels, "output");

    return {};
}

//==============================================================================
std::optional<Lv2Choices> Lv2Choices::find (const juce::String& uri, const juce::String& symbol)
{
    auto& d = descriptions();
    const auto* plugin = d.findPlugin (uri);

    // An empty symbol cannot name a port, so it is turned away before a node is made for it.
    if (plugin == nullptr || symbol.isEmpty())
        return {};

    auto* symbolNode = lilv_new_string (d.world, symbol.toRawUTF8());
    const auto* port = lilv_plugin_get_port_by_symbol (plugin, symbolNode);
    lilv_node_free (symbolNode);

    // The port belongs to the plug-in and is not freed here. A symbol that names an audio port or
    // another non-control port has no choices.
    if (port == nullptr || ! lilv_port_is_a (plugin, port, d.controlPort))
        return {};

    // Only an enumeration is made of its named values; a continuous control with a few
    // labelled points still takes any number.
    auto* enumeration = lilv_new_uri (d.world, "http://lv2plug.in/ns/lv2core#enumeration");
    const bool isEnumeration = lilv_port_has_property (plugin, port, enumeration);
    lilv_node_free (enumeration);

    if (! isEnumeration)
        return {};

    Lv2Choices result;
    LilvNode* def = nullptr;
    LilvNode* min = nullptr;
    LilvNode* max = nullptr;
    lilv_port_get_range (plugin, port, &def, &min, &max);

    // A bound that the plug-in does not state leaves the result's field at its initial value.
    if (min != nullptr)
        result.minimum = lilv_node_as_float (min);

    if (max != nullptr)
        result.maximum = lilv_node_as_float (max);

    // lilv_port_get_range hands over new nodes, which the caller must free; those the port lacks
    // stay null.
    for (auto* n : { def, min, max })
        if (n != nullptr)
            lilv_node_free (n);

    if (auto* points = lilv_port_get_scale_points (plugin, port))
    {
        LILV_FOREACH (scale_points, i, points)
        {
            const auto* point = lilv_scale_points_get (points, i);
            const auto* label = lilv_scale_point_get_label (point);
            const auto* value = lilv_scale_point_get_value (point);

            // A point without both a label and a value could not be shown or set, so it is left
            // out.
            if (label != nullptr && value != nullptr)
                result.choices.push_back ({ juce::String::fromUTF8 (lilv_node_as_string (label)), lilv_node_as_float (value) });
        }

        lilv_scale_points_free (points);
    }

    // An enumeration with no usable points is reported like a port that is no enumeration, so a
    // returned Lv2Choices from here has at least one choice.
    if (result.choices.empty())
        return {};

    // Ascending order decides ties in labelFor. The sort is stable, so choices with equal values
    // keep the order in which they were read.
    std::stable_sort (result.choices.begin(), result.choices.end(), [] (const Choice& a, const Choice& b) { return a.value < b.value; });
    return result;
}

// Maps a label, or a number written as text, to the 0 to 1 range of the parameter. Labels are
// compared first and exactly, including case and spaces, so a label that is itself a number wins
// over that number's value. With a range of 0 to 3, the choice with value 2 gives 2 / 3, about
// 0.667. Text that matches nothing gives an empty optional.
std::optional<float> Lv2Choices::normalisedValueFor (const juce::String& text) const
{
    const auto normalise = [this] (float v)
    {
        // A range without length would divide by zero, so it maps to 0. The limit keeps a choice
        // whose value lies outside the stated range within 0 to 1.
        return maximum > minimum ? juce::jlimit (0.0f, 1.0f, (v - minimum) / (maximum - minimum)) : 0.0f;
    };

    for (const auto& c : choices)
        if (c.label == text)
            return normalise (c.value);

    // A number, all of the text, that is one of the values.
    const auto trimmed = text.trim();

    // getDoubleValue reads a leading number and ignores what follows, so "2 voices" would pass as
    // 2 without this test of the characters.
    if (trimmed.isNotEmpty() && trimmed.containsOnly ("0123456789+-.eE"))
    {
        const auto number = trimmed.getDoubleValue();

        // The values are floats while the text is read as a double: a stored 0.1f is about
        // 0.1000000015, which differs from a typed 0.1 by far less than the tolerance.
        for (const auto& c : choices)
            if ((double) c.value == number || std::abs ((double) c.value - number) < 1.0e-6)
                return normalise (c.value);
    }

    return {};
}

// The reverse of normalisedValueFor, but it takes the nearest choice instead of needing an exact
// one. With a range of 0 to 3 and choices 0, 1, 2 and 3, an input of 0.5 becomes 1.5, equally far
// from 1 and 2. The strict comparison keeps the earlier one, so the result is the label of 1.
// Without choices the string is empty.
juce::String Lv2Choices::labelFor (float normalisedValue) const
{
    const auto v = minimum + normalisedValue * (maximum - minimum);
    const Choice* nearest = nullptr;

    for (const auto& c : choices)
        if (nearest == nullptr || std::abs (c.value - v) < std::abs (nearest->value - v))
            nearest = &c;

    return nearest != nullptr ? nearest->label : juce::String();
}

//==============================================================================
std::optional<Lv2UiDescription> Lv2UiDescription::find (const juce::String& pluginUri, const char* hostType, Support support)
{
    // Picks one of the plug-in's user interfaces that the support function can embed in the given
    // host type, then collects what is needed to load it: its URIs, its paths and the plug-in's
    // control ports.
    auto& d = descriptions();
    const auto* plugin = d.findPlugin (pluginUri);

    if (plugin == nullptr || support == nullptr)
        return {};

    auto* uis = lilv_plugin_get_uis (plugin);
    auto* host = lilv_new_uri (d.world, hostType);
    const LilvUI* best = nullptr;
    const LilvNode* bestType = nullptr;
    unsigned bestQuality = 0;

    LILV_FOREACH (uis, i, uis)
    {
        const auto* ui = lilv_uis_get (uis, i);
        const LilvNode* type = nullptr;
        const auto quality = lilv_ui_is_supported (ui, support, host, &type);

        // A quality of 0 means the interface cannot be embedded; among the others the lower number
        // wins. With qualities 2, 1 and 1 the second interface is chosen, since an equal later one
        // does not replace it.
        if (quality > 0 && type != nullptr && (best == nullptr || quality < bestQuality))
        {
            best = ui;
            bestType = type;
            bestQuality = quality;
        }
    }

    std::optional<Lv2UiDescription> result;

    if (best != nullptr)
    {
        auto path = [] (const LilvNode* node)
        {
            // A missing node or one that is no file URI gives a null pointer and so an empty path;
            // lilv_free accepts null.
            char* p = node != nullptr && lilv_node_is_uri (node) ? lilv_file_uri_parse (lilv_node_as_uri (node), nullptr) : nullptr;
            const auto text = p != nullptr ? juce::String::fromUTF8 (p) : juce::String();
            lilv_free (p);
            return text;
        };

        Lv2UiDescription found;
        found.uiUri = lilv_node_as_uri (lilv_ui_get_uri (best));
        found.uiTypeUri = lilv_node_as_uri (bestType);
        found.bundlePath = path (lilv_ui_get_bundle_uri (best));
        found.binaryPath = path (lilv_ui_get_binary_uri (best));

        const auto numPorts = lilv_plugin_get_num_ports (plugin);
        std::vector<float> mins (numPorts), maxes (numPorts), defaults (numPorts);
        lilv_plugin_get_port_ranges_float (plugin, mins.data(), maxes.data(), defaults.data());

        for (uint32_t i = 0; i < numPorts; ++i)
        {
            const auto* port = lilv_plugin_get_port_by_index (plugin, i);

            // Controls keep the plug-in's own port index, because audio and other ports are
            // skipped and the position in this list differs from it. lilv reports an unstated
            // bound as NaN, replaced here by 0 for the minimum and 1 for the maximum.
            if (lilv_port_is_a (plugin, port, d.controlPort))
                found.controls.push_back ({ i, lilv_node_as_string (lilv_port_get_symbol (plugin, port)),
                                            std::isnan (mins[i]) ? 0.0f : mins[i], std::isnan (maxes[i]) ? 1.0f : maxes[i],
                                            lilv_port_is_a (plugin, port, d.inputPort) });
        }

        // Without both paths the interface cannot be loaded, so the result stays empty.
        if (found.bundlePath.isNotEmpty() && found.binaryPath.isNotEmpty())
            result = std::move (found);
    }

    // best and bestType point into the uis collection, so it is freed only after everything has
    // been read through them.
    lilv_node_free (host);
    lilv_uis_free (uis);
    return result;
}

//==============================================================================
juce::String Lv2State::withControlValues (const juce::String& uri, const juce::String& text,
                                          const std::map<juce::String, float>& normalisedValues)
{
    // Changes control values inside a saved state. The stored port values are emitted to
    // Values::read, which replaces those that differ from the wanted ones. If any did, the state
    // is restored into a temporary instance and saved again, with Values::write supplying the port
    // values. The original text comes back when the plug-in is not found, the text cannot be
    // parsed, nothing differs or the instance cannot be made.
    auto& d = descriptions();
    const auto* plugin = d.findPlugin (uri);

    if (plugin == nullptr || text.isEmpty())
        return text;

    auto* stored = lilv_state_new_from_string (d.world, &d.urids.mapFeature, text.toRawUTF8());

    if (stored == nullptr)
        return text;

    // Shared by both callbacks through their user pointer: read fills values, and write later
    // answers from it. The member order matters, since floatType is initialised from d.
    struct Values
    {
        const LilvPlugin* plugin;
        Descriptions& d;
        const std::map<juce::String, float>& wanted;
        std::map<std::string, float> values;
        LV2_URID floatType = d.urids.map ("http://lv2plug.in/ns/ext/atom#Float");
        bool changed = false;

        static void read (const char* symbol, void* user, const void* value, uint32_t size, uint32_t type)
        {
            auto& self = *static_cast<Values*> (user);

            if (size != sizeof (float) || type != self.floatType)
                return;

            auto v = *static_cast<const float*> (value);

            // Only symbols present in the stored state arrive here, so a wanted value for a port
            // that the state does not mention is not added.
            if (const auto it = self.wanted.find (symbol); it != self.wanted.end())
            {
                auto* symbolNode = lilv_new_string (self.d.world, symbol);
                const auto* port = lilv_plugin_get_port_by_symbol (self.plugin, symbolNode);
                lilv_node_free (symbolNode);

                if (port != nullptr)
                {
                    LilvNode *def = nullptr, *min = nullptr, *max = nullptr;
                    lilv_port_get_range (self.plugin, port, &def, &min, &max);
                    const juce::NormalisableRange<float> range (min != nullptr ? lilv_node_as_float (min) : 0.0f,
                                                                max != nullptr ? lilv_node_as_float (max) : 1.0f);

                    for (auto* n : { def, min, max })
                        lilv_node_free (n);

                    // The comparison is made in normalised form, and a value that already matches
                    // keeps its stored number instead of going through a conversion. In a range of
                    // 0 to 10, a stored 2.5 is 0.25; if 0.5 is wanted, it becomes 5. A range
                    // without length is skipped because it cannot be normalised.
                    if (range.getRange().getLength() > 0.0f && range.convertTo0to1 (v) != it->second)
                    {
                        v = range.convertFrom0to1 (it->second);
                        self.changed = true;
                    }
                }
            }

            // Unchanged values are kept too, because the new state takes its port values from this
            // map alone.
            self.values[symbol] = v;
        }

        static const void* write (const char* symbol, void* user, uint32_t* size, uint32_t* type)
        {
            auto& self = *static_cast<Values*> (user);
            const auto it = self.values.find (symbol);
            *size = it != self.values.end() ? sizeof (float) : 0;
            *type = it != self.values.end() ? self.floatType : 0;
            // The pointer leads into the map, which is not altered while the new state is being
            // made, so it stays valid for lilv's use. An unknown symbol gets null with size and
            // type 0.
            return it != self.values.end() ? &it->second : nullptr;
        }
    } values { plugin, d, normalisedValues, {} };

    lilv_state_emit_port_values (stored, &Values::read, &values);
    auto result = text;

    // The plug-in's own state (beyond its ports) goes through an instance of it.
    if (values.changed)
    {
        // This instance only carries state: it is never connected, activated or run.
        if (auto* instance = [&] { const ScopedZeroedAllocations zeroed; return lilv_plugin_instantiate (plugin, 48000.0, d.urids.features); }())
        {
            // No function for setting port values is passed, so only the plug-in's own state is
            // restored; the port values travel through Values instead.
            lilv_state_restore (stored, instance, nullptr, nullptr, 0, d.urids.features);
            auto* updated = lilv_state_new_from_instance (plugin, instance, &d.urids.mapFeature,
                                                          nullptr, nullptr, nullptr, nullptr,
                                                          &Values::write, &values, 0, d.urids.features);

            if (updated != nullptr)
            {
                const auto stateUri = uri + "/savedState";
                auto* updatedText = lilv_state_to_string (d.world, &d.urids.mapFeature, &d.urids.unmapFeature, updated,
                                                          stateUri.toRawUTF8(), nullptr);
                result = juce::String::fromUTF8 (updatedText);
                lilv_free (updatedText);
                lilv_state_free (updated);
            }

            lilv_instance_free (instance);
        }
    }

    lilv_state_free (stored);
    return result;
}

//==============================================================================
struct Lv2DirectInstance::Impl
{
    const LilvPlugin* plugin = nullptr;
    // Kept for saveState, which builds the URI of the saved state from it.
    juce::String uri;
    LilvInstance* instance = nullptr;
    double sampleRate = 0.0;
    bool active = false;

    ~Impl()     { free(); }

    void free()
    {
        if (instance == nullptr)
            return;

        // An active instance must be deactivated before it is freed. Clearing the flag also lets
        // the next prepare activate its new instance.
        if (std::exchange (active, false))
            lilv_instance_deactivate (instance);

        lilv_instance_free (instance);
        instance = nullptr;
    }
};

Lv2DirectInstance::Lv2DirectInstance (std::unique_ptr<Impl> i) : impl (std::move (i)) {}
// Defined here because the unique_ptr needs the complete Impl to destroy it.
Lv2DirectInstance::~Lv2DirectInstance() = default;

// Makes an instance that is already prepared and active, or returns null with the reason in error.
// The reasons are fragments without the plug-in's name, so a caller can build a sentence around
// them.
std::unique_ptr<Lv2DirectInstance> Lv2DirectInstance::create (const juce::String& uri, double sampleRate, juce::String& error)
{
    auto& d = descriptions();
    const auto* plugin = d.findPlugin (uri);

    if (plugin == nullptr)
    {
        error = "not installed";
        return {};
    }

    if (auto* required = lilv_plugin_get_required_features (plugin))
    {
        juce::StringArray missing;

        // A required feature is one the plug-in refuses to run without. Those other than URID map
        // and unmap are gathered first, so the message names them all.
        LILV_FOREACH (nodes, it, required)
            if (const juce::String feature (lilv_node_as_uri (lilv_nodes_get (required, it)));
                 feature != LV2_URID__map && feature != LV2_URID__unmap)
                missing.add (feature);

        lilv_nodes_free (required);

        if (! missing.isEmpty())
        {
            error = "it needs " + missing.joinIntoString (", ");
            return {};
        }
    }

    auto impl = std::make_unique<Impl>();
    impl->plugin = plugin;
    impl->uri = uri;
    std::unique_ptr<Lv2DirectInstance> result (new Lv2DirectInstance (std::move (impl)));

    const auto numPorts = lilv_plugin_get_num_ports (plugin);
    std::vector<float> mins (numPorts), maxes (numPorts), defaults (numPorts);
    lilv_plugin_get_port_ranges_float (plugin, mins.data(), maxes.data(), defaults.data());

    for (uint32_t i = 0; i < numPorts; ++i)
    {
        const auto* port = lilv_plugin_get_port_by_index (plugin, i);
        const bool isInput = lilv_port_is_a (plugin, port, d.inputPort);

        // Optional audio ports are listed as well, unlike in Lv2PortCount, so they get a channel
        // of their own.
        if (lilv_port_is_a (plugin, port, d.audioPort))
        {
            (isInput ? result->audioInputs : result->audioOutputs).push_back (i);
        }
        else if (lilv_port_is_a (plugin, port, d.controlPort))
        {
            // An unstated default is NaN; the minimum stands in for it, and 0 if that is unstated
            // too. A port with minimum 20 and no default starts at 20.
            auto value = std::isnan (defaults[i]) ? (std::isnan (mins[i]) ? 0.0f : mins[i]) : defaults[i];
            result->controls.push_back ({ i, lilv_node_as_string (lilv_port_get_symbol (plugin, port)),
                                          mins[i], maxes[i], value, isInput });
        }
        else if (! lilv_port_has_property (plugin, port, d.optional))
        {
            error = "it has ports other than audio and control ports";
            return {};
        }
    }

    // The 512 is only a first block size; a later prepare replaces both the instance and its
    // buffers.
    if (! result->prepare (sampleRate, 512))
    {
        error = "it could not be instantiated";
        return {};
    }

    return result;
}

bool Lv2DirectInstance::prepare (double sampleRate, int blockSize)
{
    // A fresh instance every time, as the wrapper makes for the plug-ins it runs: an
    // LV2 rate is fixed at instantiation, and what the plug-in kept from an earlier run
    // (smoothed controls, delay lines) must not leak into the next one.
    {
        // free also clears the active flag, so the exchange further down finds false and the new
        // instance is activated.
        impl->free();
        {
            const ScopedZeroedAllocations zeroed;
            impl->instance = lilv_plugin_instantiate (impl->plugin, sampleRate, descriptions().urids.features);
        }
        impl->sampleRate = sampleRate;

        if (impl->instance == nullptr)
            return false;
    }

    // At least one channel and one sample are allocated, so a plug-in without audio inputs, such
    // as a synth, still has a buffer.
    inputs.setSize (juce::jmax (1, getNumInputs()), juce::jmax (1, blockSize));
    outputs.setSize (juce::jmax (1, getNumOutputs()), juce::jmax (1, blockSize));
    inputs.clear();
    outputs.clear();
    // Resizing can move the samples, so the ports are connected only once both buffers have their
    // final size.
    connectPorts();
    readParameters();   // some plug-ins take their controls' values when activated

    if (! std::exchange (impl->active, true))
        lilv_instance_activate (impl->instance);

    return true;
}

// Deactivates but keeps the instance. From then on run does nothing until prepare is called; a
// second call has no effect.
void Lv2DirectInstance::release()
{
    if (impl->instance != nullptr && std::exchange (impl->active, false))
        lilv_instance_deactivate (impl->instance);
}

void Lv2DirectInstance::connectPorts()
{
    for (size_t i = 0; i < audioInputs.size(); ++i)
        lilv_instance_connect_port (impl->instance, audioInputs[i], inputs.getWritePointer ((int) i));

    for (size_t i = 0; i < audioOutputs.size(); ++i)
        lilv_instance_connect_port (impl->instance, audioOutputs[i], outputs.getWritePointer ((int) i));

    // The plug-in gets the address of each value: it reads input controls from there and writes
    // output controls to it, which is how probeLatency sees the latency. Adding to controls could
    // move them and would require connecting again.
    for (auto& c : controls)
        lilv_instance_connect_port (impl->instance, c.index, &c.value);
}

void Lv2DirectInstance::bindParameters (const juce::Array<juce::AudioProcessorParameter*>& parameters,
                                        const juce::AudioProcessorParameter* bypass)
{
    // The bypass parameter reads inverted from its port; the host bypasses by itself, so
    // that port keeps its default (enabled).
    // The wrapper names a control port's parameter "sym:" and the port's symbol.
    bindings.clear();

    // A parameter without an ID fails the cast and is passed over, as is the bypass. A control
    // with the symbol "gain" is bound to the parameter "sym:gain"; output controls are not bound.
    // Bindings hold plain pointers that readParameters follows, so the parameters must outlive
    // them or be bound anew.
    for (auto* p : parameters)
        if (auto* withID = p != bypass ? dynamic_cast<juce::HostedAudioProcessorParameter*> (p) : nullptr)
            for (size_t c = 0; c < controls.size(); ++c)
                if (controls[c].isInput && "sym:" + controls[c].symbol == withID->getParameterID())
                    bindings.push_back ({ p, c });
}

void Lv2DirectInstance::readParameters() noexcept
{
    // The same mapping from the parameter's normalised value as the wrapper's own.
    for (auto& b : bindings)
    {
        auto& c = controls[b.control];
        // With a range of 20 to 120, a parameter at 0.25 sets the control to 45.
        c.value = juce::NormalisableRange<float> (c.min, c.max).convertFrom0to1 (b.parameter->getValue());
    }
}

void Lv2DirectInstance::run (int numSamples) noexcept
{
    if (impl->instance == nullptr || ! impl->active || numSamples <= 0)
        return;

    readParameters();
    // The connected buffers hold getBlockSize() samples per channel, so a longer request is cut to
    // that length: 700 samples with a block size of 512 run as 512.
    lilv_instance_run (impl->instance, (uint32_t) juce::jmin (numSamples, getBlockSize()));
}

// Finds the latency a plug-in would report with the given control values by running a separate
// instance on silence. The result is empty if the plug-in has no latency port, cannot be made or
// reports a value that is not finite.
std::optional<int> Lv2DirectInstance::probeLatency (const juce::String& uri, double sampleRate, int blockSize,
                                                   const std::map<juce::String, float>& normalisedBySymbol)
{
    const auto* plugin = descriptions().findPlugin (uri);

    if (plugin == nullptr || ! lilv_plugin_has_latency (plugin))
        return {};

    const auto latencyPort = lilv_plugin_get_latency_port_index (plugin);
    juce::String error;
    auto probe = create (uri, sampleRate, error);

    if (probe == nullptr)
        return {};

    // Nothing is bound in this instance, so the readParameters calls inside prepare leave these
    // values alone. Controls missing from the map keep their defaults.
    for (auto& c : probe->controls)
        if (const auto found = normalisedBySymbol.find (c.symbol); c.isInput && found != normalisedBySymbol.end())
            c.value = juce::NormalisableRange<float> (c.min, c.max).convertFrom0to1 (found->second);

    // Made again with those values: some plug-ins take their controls when activated.
    if (! probe->prepare (sampleRate, juce::jmax (1, blockSize)))
        return {};

    // Some plug-ins move to a new setting over their first block and report it from
    // the next: two blocks.
    for (int block = 0; block < 2; ++block)
        lilv_instance_run (probe->impl->instance, (uint32_t) probe->getBlockSize());

    // The latency is read from the output control that the plug-in wrote. It is a float, so it is
    // rounded to whole samples, 63.6 giving 64, and a negative value counts as 0.
    for (const auto& c : probe->controls)
        if (c.index == latencyPort && ! c.isInput && std::isfinite (c.value))
            return (int) std::llround (std::max (0.0f, c.value));

    return {};
}

// Answers from the description alone, without making an instance, so it is a cheap test before
// probeLatency.
bool Lv2DirectInstance::reportsLatency (const juce::String& uri)
{
    const auto* plugin = descriptions().findPlugin (uri);
    return plugin != nullptr && lilv_plugin_has_latency (plugin);
}

// Returns the plug-in's own state and its input control values as text, or an empty string when
// there is no instance or lilv cannot make a state.
juce::String Lv2DirectInstance::saveState()
{
    auto& d = descriptions();

    if (impl->instance == nullptr)
        return {};

    // Parameters may have moved since the last block, so the controls are brought up to date
    // before they are saved.
    readParameters();

    struct Reader
    {
        Lv2DirectInstance& owner;
        LV2_URID floatType;

        // lilv asks for port values by symbol. Only input controls are answered, with a pointer
        // into controls that stays valid during the save; output values are results, not settings.
        static const void* value (const char* symbol, void* user, uint32_t* size, uint32_t* type)
        {
            auto& self = *static_cast<Reader*> (user);

            for (auto& c : self.owner.controls)
                if (c.isInput && c.symbol == symbol)
                {
                    *size = sizeof (float);
                    *type = self.floatType;
                    return &c.value;
                }

            *size = 0;
            *type = 0;
            return nullptr;
        }
    } reader { *this, d.urids.map ("http://lv2plug.in/ns/ext/atom#Float") };

    auto* state = lilv_state_new_from_instance (impl->plugin, impl->instance, &d.urids.mapFeature,
                                                nullptr, nullptr, nullptr, nullptr,
                                                &Reader::value, &reader, 0, d.urids.features);

    if (state == nullptr)
        return {};

    // The same form of URI as in Lv2State::withControlValues, so both write their states under the
    // same subject.
    const auto stateUri = impl->uri + "/savedState";
    auto* text = lilv_state_to_string (d.world, &d.urids.mapFeature, &d.urids.unmapFeature, state, stateUri.toRawUTF8(), nullptr);
    const auto result = juce::String::fromUTF8 (text);
    lilv_free (text);
    lilv_state_free (state);
    return result;
}

} // namespace te
