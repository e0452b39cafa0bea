#include "bridge/commands/CommandFamilies.h"

#include "instruments/SampleInstrumentStore.h"

/** The sample content of the built-in instruments: status queries, installs and the
    page's "needs a connection" marks, all answered by the instrument store. */
namespace ostrevane::bridge
{

namespace
{
    constexpr Traits plugin = fromPluginWindow;

    juce::var answer (CommandServices&, const CommandCall& c)
    {
        return instruments::handleInstrumentsCommand (c.method, c.params).value_or (juce::var());
    }

    const MethodRow instrumentMethodRows[] {
        { "instruments.contentStatus",            answer, onMessageThread, plugin },
        { "instruments.installContent",           answer, onMessageThread, plugin },
        { "instruments.setContentNeedsConnection", answer, onMessageThread, plugin },
    };
} // namespace

const CommandFamilyTable& instrumentsFamily()
{
    // A verb the store does not serve goes on down the chain.
    static const CommandFamilyTable family { .family = CommandFamily::instruments, .prefixes = { { "instruments." } },
                                             .continuesWhenUnanswered = true, .parts = { instrumentMethodRows } };
    return family;
}

} // namespace ostrevane::bridge
