/*
 * Reads and writes the chain and the chat messages that the insert manager keeps under an insert
 * id; the track id is not passed to it and only travels along in the events. A setter stores
 * first, then emits its event, then answers, so a page that reacts to the event by reading finds
 * the outcome of the write.
 */
#include "bridge/BridgeMessages.h"
#include "bridge/CommandServices.h"
#include "bridge/commands/AppCommands.h"
#include "bridge/commands/CommandFamilies.h"
#include "inserts/InsertManager.h"

/** The FX Designer's chain and conversation: the main page and the designer's own
    plug-in window read and write them; both setters tell every page with an event,
    whatever the outcome. */
namespace ostrevane::bridge
{

namespace
{
    using S = CommandServices;
    using C = CommandCall;

    /** The track id as the events carry it: the leading decimal digits as an integer,
        0 when there are none. */
    juce::int64 eventTrackId (const juce::String& text)
    {
        return text.getLargeIntValue();
    }

    juce::var eventData (const juce::String& trackId, const juce::String& insertId, const char* key, const juce::var& value)
    {
        // The var takes shared ownership of the object, so nothing here deletes it. The key names
        // the one member that differs between the two events: "chain" or "messages".
        auto* o = new juce::DynamicObject();
        o->setProperty ("trackId", eventTrackId (trackId));
        o->setProperty ("insertId", insertId);
        o->setProperty (key, value);
        return juce::var (o);
    }

    juce::var getChain (S& s, const C& c)
    {
        readTextParam (c.params, "trackId");
        return s.inserts->getFxDesignerChain (readTextParam (c.params, "insertId"));
    }

    juce::var setChain (S& s, const C& c)
    {
        const auto trackId = readTextParam (c.params, "trackId");
        const auto insertId = readTextParam (c.params, "insertId");
        const auto result = s.inserts->setFxDesignerChain (insertId, c.params["chain"]);
        // The event carries what the insert manager returned, not the chain that was sent in, so
        // other pages and the caller get the same value.
        s.app->emitEvent ("ostrevaneFxChain", eventData (trackId, insertId, "chain", result));
        return result;
    }

    juce::var getChat (S& s, const C& c)
    {
        readTextParam (c.params, "trackId");
        return s.inserts->getFxDesignerChat (readTextParam (c.params, "insertId"));
    }

    juce::var setChat (S& s, const C& c)
    {
        const auto trackId = readTextParam (c.params, "trackId");
        const auto insertId = readTextParam (c.params, "insertId");
        const auto messages = c.params["messages"];
        const bool stored = s.inserts->setFxDesignerChat (insertId, messages);
        // Here the event carries the messages as received; whether they were stored is told only
        // to the caller, in the reply.
        s.app->emitEvent ("ostrevaneFxChat", eventData (trackId, insertId, "messages", messages));
        return stored;
    }

    constexpr Traits designer = answersBySnapshot | fromPluginWindow | ownInsertBound;

    // Only the setters add fromRequestFile; the other traits are shared by all four rows.
    const MethodRow ostrevaneFxMethodRows[] {
        { "ostrevaneFx.getChain", getChain, onMessageThread, designer },
        { "ostrevaneFx.setChain", setChain, onMessageThread, designer | fromRequestFile },
        { "ostrevaneFx.getChat",  getChat,  onMessageThread, designer },
        { "ostrevaneFx.setChat",  setChat,  onMessageThread, designer | fromRequestFile },
    };
} // namespace

const CommandFamilyTable& effectChainFamily()
{
    static const CommandFamilyTable family { .family = CommandFamily::effectChain, .prefixes = { { "ostrevaneFx." } },
                                             .unknownGroup = "ostrevaneFx", .parts = { ostrevaneFxMethodRows } };
    return family;
}

} // namespace ostrevane::bridge
