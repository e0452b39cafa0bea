/*
 * Turns the "sends." commands into calls on the send manager and tells the page about the outcome.
 * A handler reads its params with defaults, calls the manager, and passes the result to pushedAnd,
 * which pushes the send list and shapes the answer. Because the manager call is an argument of
 * pushedAnd, it has finished before the list is pushed. Reading all sends and deleting one go
 * their own way.
 */
#include "bridge/BridgeMessages.h"
#include "bridge/CommandServices.h"
#include "bridge/commands/CommandFamilies.h"
#include "inserts/SendManager.h"

namespace ostrevane::bridge
{

namespace
{
    using S = CommandServices;
    using C = CommandCall;

    juce::String sendIdOf (const C& c)      { return readTextParam (c.params, "sendId"); }

    // Returns a copy of the list; a missing "channelPans", or one that is not an array, gives an
    // empty list rather than an error.
    juce::Array<juce::var> panListOf (const C& c)
    {
        if (auto* list = c.params["channelPans"].getArray())
            return *list;

        return {};
    }

    /** Every send command but getAll and a failed delete pushes the list, found or not. */
    juce::var pushedAnd (S& s, const juce::var& result, const juce::String& notFound)
    {
        // The hook is optional, so without it the command still runs and answers, only without a
        // push.
        if (s.hooks.pushSendList != nullptr)
            s.hooks.pushSendList();

        return makeNotFoundResult (result, notFound);
    }

    juce::var getAll (S& s, const C&)   { return s.sends->getAllSends(); }

    juce::var create (S& s, const C& c)
    {
        // "slotIndex" wins over "busNumber", and 0 is used when both are missing: {"busNumber": 3}
        // gives slot 3, and {"slotIndex": 1, "busNumber": 3} gives slot 1.
        const auto slot = readIntParam (c.params, "slotIndex", readIntParam (c.params, "busNumber", 0));
        const auto result = s.sends->createSend (readTextParam (c.params, "sourceTrackId"), readTextParam (c.params, "destinationTrackId"),
                                                 slot, readDoubleParam (c.params, "levelDb", 0.0), readBoolParam (c.params, "preFader"),
                                                 readDoubleParam (c.params, "pan", 0.0), readBoolParam (c.params, "followMainPan"),
                                                 sendIdOf (c), panListOf (c));
        return pushedAnd (s, result, "Send source/destination track");
    }

    // Does not use pushedAnd, since a failed delete must answer before anything is pushed. On
    // success the answer repeats the id, so the page can tell which send went.
    juce::var remove (S& s, const C& c)
    {
        const auto id = sendIdOf (c);

        if (! s.sends->deleteSend (id))
            return makeBridgeError ("NOT_FOUND", "Send not found");

        if (s.hooks.pushSendList != nullptr)
            s.hooks.pushSendList();

        auto* result = new juce::DynamicObject();
        result->setProperty ("success", true);
        result->setProperty ("sendId", id);
        return juce::var (result);
    }

    juce::var setLevel (S& s, const C& c)
    {
        return pushedAnd (s, s.sends->setSendLevel (sendIdOf (c), readDoubleParam (c.params, "levelDb", 0.0)), "Send");
    }

    juce::var setBypass (S& s, const C& c)
    {
        return pushedAnd (s, s.sends->setSendBypass (sendIdOf (c), readBoolParam (c.params, "bypassed")), "Send");
    }

    juce::var setPan (S& s, const C& c)
    {
        // A missing "channelIndex" is passed on as -1, which is no valid array index, so it cannot
        // be mistaken for channel 0.
        return pushedAnd (s, s.sends->setSendPan (sendIdOf (c), readIntParam (c.params, "channelIndex", -1),
                                                  readDoubleParam (c.params, "pan", 0.0)), "Send");
    }

    juce::var setChannelPans (S& s, const C& c)
    {
        return pushedAnd (s, s.sends->setSendChannelPans (sendIdOf (c), panListOf (c)), "Send");
    }

    juce::var setPreFader (S& s, const C& c)
    {
        return pushedAnd (s, s.sends->setSendPreFader (sendIdOf (c), readBoolParam (c.params, "preFader")), "Send");
    }

    juce::var setFollowMainPan (S& s, const C& c)
    {
        return pushedAnd (s, s.sends->setSendFollowMainPan (sendIdOf (c), readBoolParam (c.params, "followMainPan")), "Send");
    }

    juce::var move (S& s, const C& c)
    {
        return pushedAnd (s, s.sends->moveSend (sendIdOf (c), readIntParam (c.params, "newSlotIndex", 0)), "Send");
    }

    juce::var transfer (S& s, const C& c)
    {
        return pushedAnd (s, s.sends->transferSend (sendIdOf (c), readTextParam (c.params, "newSourceTrackId"),
                                                    readIntParam (c.params, "newSlotIndex", 0)), "Send or target track");
    }

    // Rows with just a name and a handler take the default run mode and traits. Only
    // "sends.getAll" is marked as open to plug-in windows and as answered by snapshot.
    const MethodRow sendMethodRows[] {
        { "sends.getAll",           getAll, onMessageThread, answersBySnapshot | fromPluginWindow },
        { "sends.create",           create },
        { "sends.delete",           remove },
        { "sends.setLevel",         setLevel },
        { "sends.setBypass",        setBypass },
        { "sends.setPan",           setPan },
        { "sends.setChannelPans",   setChannelPans },
        { "sends.setPreFader",      setPreFader },
        { "sends.setFollowMainPan", setFollowMainPan },
        { "sends.move",             move },
        { "sends.transfer",         transfer },
    };
} // namespace

const CommandFamilyTable& sendsFamily()
{
    // Built on the first call and kept for the life of the process, so the returned reference
    // stays valid.
    static const CommandFamilyTable family { .family = CommandFamily::sends, .prefixes = { { "sends." } },
                                             .unknownGroup = "sends", .parts = { sendMethodRows } };
    return family;
}

} // namespace ostrevane::bridge
