/*
 * Expands one compile-time list of classes into both the engine registrations and the list of type
 * texts, so the two cannot drift apart. A new type is added to Registered only, and its class must
 * offer xmlTypeName and be constructible by createBuiltInType.
 */
#include "processors/BuiltInProcessorTypes.h"

#include "processors/BuiltInProcessors.h"

namespace ostrevane::processors
{
namespace
{
    template <class... Types>
    struct TypeList
    {
        // The comma fold makes the calls from left to right, so registration follows the order of
        // the list.
        static void registerAll (te::PluginManager& manager)
        {
            (manager.createBuiltInType<Types>(), ...);
        }

        static juce::StringArray names()    { return { Types::xmlTypeName... }; }
    };

    using Registered = TypeList<OstrevaneEQ, OstrevaneCompressor, OstrevaneLimiter, OstrevaneReverb, OstrevaneDelay,
                                OstrevaneGate, OstrevaneChorus, OstrevanePhaser, OstrevaneFlanger, OstrevaneOverdrive,
                                OstrevaneTremolo, OstrevaneVibrato, OstrevaneAutoPan, OstrevaneBitcrusher, OstrevaneUtility,
                                OstrevaneChannelPan, OstrevaneTapeSaturation, OstrevaneAutoFilter, OstrevaneDeEsser,
                                OstrevaneStereoImager, OstrevaneStereoSpreader, OstrevaneExpander, OstrevaneFxDesigner,
                                OstrevaneSynth, OstrevaneDrumMachine, OstrevaneSampler, OstrevaneDrumSampler,
                                OstrevaneGuitarAmp, OstrevaneBassAmp, LoudnessTapPlugin, UnavailableInsertPlugin>;
}

void registerBuiltInPluginTypes (te::PluginManager& manager)
{
    Registered::registerAll (manager);
}

const juce::StringArray& getBuiltInProcessorTypeNames()
{
    // Built on the first call, which is thread-safe for a local static, and kept until exit, so
    // the returned reference stays valid.
    static const juce::StringArray names = Registered::names();
    return names;
}

} // namespace ostrevane::processors
