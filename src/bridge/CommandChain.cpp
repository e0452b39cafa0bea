/*
 * Holds the dispatcher's families in one ordered list, which classification and the unknown-method
 * text both walk from the front. Order is part of the behaviour: where two families would take the
 * same name, the earlier one gets it. The list stores only pointers, so the tables must outlive
 * it.
 */
#include "bridge/CommandChain.h"

#include "bridge/MethodRegistry.h"
#include "bridge/commands/CommandFamilies.h"

namespace ostrevane::bridge
{

const std::vector<const CommandFamilyTable*>& commandChain()
{
    // Built once, on the first call, so it does not depend on the initialisation order of the
    // files that define the tables.
    static const std::vector<const CommandFamilyTable*> chain {
        &bulkEditBeginFamily(), &bulkEditEndFamily(), &recoveryUiReadyFamily(),
        &pluginWindowForwardKeyFamily(), &pluginWindowFamily(),
        &midiToolWindowFamily(), &automationWindowFamily(), &midiEditorWindowFamily(),
        &diagnosticsFamily(),
        &applicationFamily(),
        &transportFamily(), &tracksFamily(), &automationFamily(), &regionsAndClipsFamily(), &markersFamily(),
        &recordingFamily(),
        &pluginsFamily(), &busesFamily(), &devicesFamily(), &latencyFamily(), &panDepthFamily(), &sendsFamily(),
        &midiFamily(),
        &instrumentsFamily(),
        &insertsFamily(), &effectChainFamily(),
        &meteringFamily(), &meteringAndRenderFamily(),
        &previewFamily(), &liveStreamFamily(),
        &requestResourcesFamily(),
        &fileServiceFamily(), &signInFamily(), &externalUrlFamily(),
        &sessionFamily(),
        &engineQueriesFamily(),
        &tempoFamily()
    };

    return chain;
}

CommandFamily classifyCommand (const juce::String& method, bool skipInstruments)
{
    for (const auto* family : commandChain())
    {
        // Skips by the table's flag, so it covers each family that may pass a method on.
        if (skipInstruments && family->continuesWhenUnanswered)
            continue;

        if (familyTakes (*family, method))
            return family->family;
    }

    return CommandFamily::unknown;
}

juce::String unknownMethodText (CommandFamily family, const juce::String& method)
{
    // A table without a group name does not end the search; if no other table matches, the plain
    // text below is used.
    for (const auto* table : commandChain())
        if (table->family == family && table->unknownGroup != nullptr)
            return juce::String ("error: unknown ") + table->unknownGroup + " method: " + method;

    return "error: unknown method: " + method;
}

} // namespace ostrevane::bridge
