/*
 * Answers a few small requests about the engine and the recovery page. Each handler is a thin step
 * that calls the engine, or nothing at all, and wraps the answer in a juce::var. The rows are
 * split over four families, each published by its own accessor as a table built on first use, so
 * the start and the end of a bulk edit can be handled as separate families.
 */
#include "bridge/CommandServices.h"
#include "bridge/commands/CommandFamilies.h"

/** The engine's own methods: the bulk-edit hold, the recovery page's ready note and the
    capability and Edit generation queries. */
namespace ostrevane::bridge
{
using engine::EngineManager;

namespace
{
    juce::var beginBulkEdit (CommandServices& s, const CommandCall&)
    {
        // The start time is wall-clock milliseconds and is supplied here; ending the hold takes no
        // time.
        s.engine->beginBulkEdit (juce::Time::currentTimeMillis());
        return true;
    }

    juce::var endBulkEdit (CommandServices& s, const CommandCall&)
    {
        s.engine->endBulkEdit();
        return true;
    }

    juce::var editGeneration (CommandServices& s, const CommandCall&)
    {
        // The object is reference-counted: the var returned below takes it over, so nothing
        // deletes it by hand.
        auto* result = new juce::DynamicObject();
        result->setProperty ("generation", s.engine->getEditGeneration());
        return juce::var (result);
    }

    const MethodRow bulkEditBeginRows[] {
        { "engine.beginBulkEdit", beginBulkEdit, onMessageThread, passive },
    };

    const MethodRow bulkEditEndRows[] {
        { "engine.endBulkEdit", endBulkEdit, onMessageThread, passive },
    };

    // The handler uses no service, so its answer does not depend on an engine being there.
    const MethodRow recoveryUiReadyRows[] {
        { "devices.recoveryUiReady", [] (CommandServices&, const CommandCall&) -> juce::var { return true; } },
    };

    // getCapabilities is called on the class, while the generation query needs the engine instance
    // in s.engine.
    const MethodRow engineQueryRows[] {
        { "getCapabilities",          [] (CommandServices&, const CommandCall&) { return EngineManager::getCapabilities(); },
          onMessageThread, fromMidiEditorWindow | fromMidiToolWindow | fromPluginWindow },
        { "engine.getEditGeneration", editGeneration },
    };
} // namespace

const CommandFamilyTable& bulkEditBeginFamily()
{
    static const CommandFamilyTable family { .family = CommandFamily::bulkEditBegin, .parts = { bulkEditBeginRows } };
    return family;
}

const CommandFamilyTable& bulkEditEndFamily()
{
    static const CommandFamilyTable family { .family = CommandFamily::bulkEditEnd, .parts = { bulkEditEndRows } };
    return family;
}

const CommandFamilyTable& recoveryUiReadyFamily()
{
    static const CommandFamilyTable family { .family = CommandFamily::recoveryUiReady, .parts = { recoveryUiReadyRows } };
    return family;
}

const CommandFamilyTable& engineQueriesFamily()
{
    static const CommandFamilyTable family { .family = CommandFamily::engineQueries, .parts = { engineQueryRows } };
    return family;
}

} // namespace ostrevane::bridge
