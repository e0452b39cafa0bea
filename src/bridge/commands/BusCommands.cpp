/*
 * Runs the bus commands and the pan depth command on the engine, pushes the lists they change and
 * forms the answers. A bus is handled as a track when it is renamed or deleted, so these two use
 * the engine's track operations and deletion ends in the step shared with the track commands. Pan
 * depth has a family of its own but follows the same route from row to handler. The two dispatch
 * functions can also be called directly, with just the engine and the helpers they need.
 */
#include "bridge/commands/BusCommands.h"
#include "inserts/SendManager.h"

#include "bridge/BridgeMessages.h"
#include "bridge/CommandRouter.h"
#include "bridge/commands/CommandFamilies.h"
#include "bridge/commands/TrackCommands.h"

#include <locale>
#include <sstream>

namespace ostrevane::bridge
{
using engine::EngineManager;

juce::String formatRefusedNumber (double value)
{
    std::ostringstream text;
    // A new stream takes over the global locale, which may write a decimal comma; the classic one
    // keeps the point. With six significant digits, -4.5123456 becomes "-4.51235" and 1234567
    // becomes "1.23457e+06".
    text.imbue (std::locale::classic());
    text << value;
    return text.str();
}

namespace
{
    using S = CommandServices;
    using C = CommandCall;

    juce::var getAll (S& s, const C&)   { return s.engine->getBusesVar(); }

    juce::var create (S& s, const C& c)
    {
        const auto result = s.engine->createBus (readTextParam (c.params, "name"), readTextParam (c.params, "busId"),
                                                 readIntParam (c.params, "channelCount", 2));
        // Pushed without looking at the result, so a refused creation also sends the track list
        // once more.
        s.pushes->pushTrackList();
        return result;
    }

    juce::var remove (S& s, const C& c)
    {
        const auto trackId = readTextParam (c.params, "trackId");

        // Editors go first: their plug-ins are about to go with the track.
        if (s.hooks.closeEditorsForTrack != nullptr)
            s.hooks.closeEditorsForTrack (trackId);

        // By now the editors are closed, even if the id turns out to be unknown. In that case the
        // error is returned here and no list is pushed.
        if (! s.engine->deleteTrack (trackId))
            return makeBridgeError ("NOT_FOUND", "Bus not found: " + trackId);

        return finishTrackDeletion (trackId, true, *s.pushes, s.hooks);
    }

    juce::var rename (S& s, const C& c)
    {
        const auto result = s.engine->setTrackName (readTextParam (c.params, "trackId"), readTextParam (c.params, "name"));
        // The push comes before the result is turned into an answer, so it also happens when no
        // track has the id.
        s.pushes->pushTrackList();
        return makeNotFoundResult (result, "Bus");
    }

    juce::var setPanDepth (S& s, const C& c)
    {
        // The send manager is looked up when the engine has accepted the depth; without one, the
        // new depth is set and the sends are skipped.
        return dispatchPanDepthCommand (c.params, *s.engine, [&s] { if (s.sends != nullptr) s.sends->reapplySendPans(); });
    }

    const MethodRow busRows[] {
        { "buses.getAll", getAll, onMessageThread, answersBySnapshot },
        { "buses.create", create },
        { "buses.delete", remove, onMessageThread, waitsForEditorCall },
        { "buses.rename", rename },
    };

    const MethodRow panDepthRows[] {
        { "mix.setPanDepth", setPanDepth },
    };
} // namespace

const CommandFamilyTable& busesFamily()
{
    static const CommandFamilyTable family { .family = CommandFamily::buses, .prefixes = { { "buses." } },
                                             .unknownGroup = "buses", .parts = { busRows } };
    return family;
}

const CommandFamilyTable& panDepthFamily()
{
    static const CommandFamilyTable family { .family = CommandFamily::panDepth, .parts = { panDepthRows } };
    return family;
}

juce::var dispatchBusCommand (const juce::String& method, const juce::var& params,
                              EngineManager& engine, StatePushes& pushes, const SessionCommandHooks& hooks)
{
    // The bus handlers use the engine, the pushes and the hooks and nothing else, so the other
    // services stay unset on this route.
    CommandServices services { .engine = &engine, .pushes = &pushes, .hooks = hooks };
    const juce::String noOrigin;
    return dispatchWithinFamily (busesFamily(), services, { method, params, noOrigin });
}

juce::var dispatchPanDepthCommand (const juce::var& params, EngineManager& engine, const std::function<void()>& reapplySendPans)
{
    const auto depth = readDoubleParam (params, "depthDb", -3.0);

    // A refused depth ends here, before the sends are touched. If the engine refuses -5.0, the
    // message reads "Unknown pan depth: -5 dB".
    if (! engine.setPanDepth (depth))
        return makeBridgeError ("VALIDATION", "Unknown pan depth: " + formatRefusedNumber (depth) + " dB");

    if (reapplySendPans != nullptr)
        reapplySendPans();

    auto* result = new juce::DynamicObject();
    // Read back from the engine instead of repeating the parameter, so the answer shows the depth
    // in force.
    result->setProperty ("depthDb", engine.getPanDepth());
    return juce::var (result);
}

} // namespace ostrevane::bridge
