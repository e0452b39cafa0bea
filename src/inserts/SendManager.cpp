/*
 * Manages sends between tracks, each an aux send plug-in on the source that shares a bus number
 * with an aux return on the destination. The settings live as properties in the send's state, and
 * applySendPans turns them into live pan and fader behaviour, so it has to run after those
 * properties change. Most edits find the send by its id, write properties, apply them and answer
 * with the record sendToJson builds. An empty answer means something was not found or could not be
 * placed; a refused route gives an error object. Property writes pass no undo manager.
 */
#include "inserts/SendManager.h"
#include "base/ErrorObject.h"
#include "base/ValueReading.h"

#include "engine/EngineManager.h"
#include "engine/ProgramIdentifiers.h"
#include "inserts/InsertManager.h"

#include "te/AudioTrack.h"
#include "te/Edit.h"
#include "te/plugins/AuxReturnPlugin.h"
#include "te/plugins/AuxSendPlugin.h"
#include "te/plugins/PluginList.h"
#include "te/plugins/VolumeAndPanPlugin.h"

namespace ostrevane::inserts
{

namespace
{
    const juce::Identifier busNum ("busNum");

    int channelCountOf (const te::Track& track)
    {
        const auto& state = track.state;
        // A track without the property counts as mono, and stored values are forced into 1 to 2,
        // so a count of 5 is treated as 2. Code below relies on at least one channel.
        return juce::jlimit (1, 2, state.hasProperty (ids::ovChannelCount) ? static_cast<int> (state[ids::ovChannelCount]) : 1);
    }

    void fitTo (std::vector<double>& pans, size_t n)
    {
        // Missing channels are filled with centre and surplus ones are cut.
        pans.resize (n, 0.0);
    }

    double clampPan (double p)      { return juce::jlimit (-1.0, 1.0, p); }

    float positionForDb (double db)
    {
        // The fader position grows exponentially with the level: 6 dB gives 1.0, 0 dB gives
        // exp(-0.3), about 0.74, and -100 dB or less gives exactly 0.
        return db > -100.0 ? (float) std::exp ((db - 6.0) / 20.0) : 0.0f;
    }

    juce::var validationError (const juce::String& message)
    {
        return makeErrorObject ("VALIDATION", message);
    }

    // Calls fn with each aux send in the edit and the track that holds it, in track order and then
    // plug-in order.
    template <class Fn>
    void forEachSend (te::Edit& edit, Fn&& fn)
    {
        for (auto* track : te::getAudioTracks (edit))
            for (auto* plugin : track->getPluginList().getPlugins())
                if (auto* send = dynamic_cast<te::AuxSendPlugin*> (plugin))
                    fn (*send, *track);
    }

    juce::ValueTree makeAuxState (const char* type, int bus)
    {
        juce::ValueTree v ("PLUGIN");
        v.setProperty ("type", type, nullptr);
        v.setProperty (busNum, bus, nullptr);
        return v;
    }

    /** The settings a transfer carries to the new send, and back when it fails. */
    struct SendSettings
    {
        int bus = 0;
        float levelDb = 0.0f;
        bool userMuted = false;
        double pan = 0.0;
        juce::String channelPans;
        bool preFader = false, followMainPan = false;
        juce::String destination, id;
        int slot = 0;

        static SendSettings of (te::AuxSendPlugin& send)
        {
            const auto& s = send.state;
            // The values are matched to the fields by position, so a field added or moved above
            // must be added or moved here too. A send without the muted property takes its muted
            // state from whether the plug-in is enabled.
            return { send.getBusNumber(), send.getGainDb(),
                     s.hasProperty (ids::ovSendUserMuted) ? json::boolOf (s[ids::ovSendUserMuted]) : ! send.isEnabled(),
                     static_cast<double> (s[ids::ovSendPan]), json::textOf (s[ids::ovSendChannelPans]),
                     json::boolOf (s[ids::ovSendPreFader]), json::boolOf (s[ids::ovSendFollowMainPan]),
                     json::textOf (s[ids::ovSendDestinationTrackId]), SendManager::getSendId (send),
                     juce::jmax (0, static_cast<int> (s[ids::ovSendSlotIndex])) };
        }

        // The bus is not written, because it is fixed when the plug-in is created from
        // makeAuxState. The local tree shares its data with the plug-in's state, so writing to it
        // changes the send itself.
        void applyTo (te::AuxSendPlugin& send) const
        {
            auto s = send.state;
            send.setGainDb (levelDb);
            s.setProperty (ids::ovSendUserMuted, userMuted, nullptr);
            s.setProperty (ids::ovAppSendId, id, nullptr);
            s.setProperty (ids::ovSendDestinationTrackId, destination, nullptr);
            s.setProperty (ids::ovSendSlotIndex, slot, nullptr);
            s.setProperty (ids::ovSendPan, pan, nullptr);
            s.setProperty (ids::ovSendChannelPans, channelPans, nullptr);
            s.setProperty (ids::ovSendPreFader, preFader, nullptr);
            s.setProperty (ids::ovSendFollowMainPan, followMainPan, nullptr);
        }
    };
}

// Values are neither limited nor counted here: "0.5,x" gives 0.5 and 0. An empty text gives an
// empty list, which callers take as "nothing stored" and replace with their own default.
std::vector<double> parseChannelPans (const juce::String& text)
{
    std::vector<double> pans;
    if (text.isEmpty())
        return pans;

    for (const auto& piece : juce::StringArray::fromTokens (text, ",", {}))
        pans.push_back (piece.trim().getDoubleValue());

    return pans;
}

juce::String channelPansText (const std::vector<double>& pans)
{
    juce::StringArray pieces;
    for (auto p : pans)
        pieces.add (juce::String (p));
    return pieces.joinIntoString (",");
}

bool isMonoAudioTrack (const te::Track& track)
{
    // A track whose type is not "audio" is not mono in this sense even with one channel. The
    // answer decides where a send is placed, whether it follows the fader and which pan law it
    // gets.
    return json::textOf (track.state[ids::ovTrackType]) == "audio" && channelCountOf (track) == 1;
}

//==============================================================================
juce::String SendManager::getSendId (te::AuxSendPlugin& send)
{
    if (const auto id = json::textOf (send.state[ids::ovAppSendId]); id.isNotEmpty())
        return id;

    // A send without an id gets its item id, stored at once, so that transferSend can carry the
    // same id over to the plug-in that replaces this one. Even a lookup may therefore write to the
    // state.
    const auto id = send.itemID.toString();
    send.state.setProperty (ids::ovAppSendId, id, nullptr);
    return id;
}

te::AuxSendPlugin* SendManager::findSendById (const juce::String& sendId)
{
    te::AuxSendPlugin* found = nullptr;

    if (auto* edit = engine.getEdit())
        forEachSend (*edit, [&] (te::AuxSendPlugin& send, te::AudioTrack&)
        {
            // The first match wins. Sends visited before it receive an id if they had none.
            if (found == nullptr && getSendId (send) == sendId)
                found = &send;
        });

    return found;
}

// Gives the pans in force, one per source channel. Following takes them from the track, otherwise
// the send's own list is used, then its single pan. Stored values stay untouched, so switching
// following off brings them back.
std::vector<double> SendManager::getEffectiveChannelPans (te::AuxSendPlugin& send, te::AudioTrack& source) const
{
    const auto n = (size_t) channelCountOf (source);
    std::vector<double> pans;

    if (json::boolOf (send.state[ids::ovSendFollowMainPan]))
    {
        if (n == 1)
        {
            auto* volume = source.getVolumePlugin();
            pans.push_back (volume != nullptr ? (double) volume->getPan() : 0.0);
        }
        else
        {
            // A track without stored channel pans counts as hard left and right; a list that is
            // too short is filled with centre.
            pans = parseChannelPans (json::textOf (source.state.getProperty (ids::ovChannelPans, "-1,1")));
            fitTo (pans, 2);
        }

        return pans;
    }

    pans = parseChannelPans (json::textOf (send.state[ids::ovSendChannelPans]));

    if (pans.empty())
        pans.push_back (static_cast<double> (send.state[ids::ovSendPan]));

    // On a two-channel source a single stored pan is replaced, not padded: 0.4 alone gives -1 and
    // 1. On a mono source the same value is used as it is.
    if (n == 2 && pans.size() < 2)
        pans = { -1.0, 1.0 };

    fitTo (pans, n);
    return pans;
}

juce::var SendManager::sendToJson (te::AuxSendPlugin& send, te::AudioTrack& source)
{
    const auto pans = getEffectiveChannelPans (send, source);
    juce::Array<juce::var> panList;
    for (auto p : pans)
        panList.add (p);

    auto* record = new juce::DynamicObject();
    record->setProperty ("id", getSendId (send));
    // Track ids are kept as text but reported as 64-bit numbers, so text without leading digits is
    // reported as 0.
    record->setProperty ("sourceTrackId", engine.getAppTrackId (source).getLargeIntValue());
    record->setProperty ("destinationTrackId", json::textOf (send.state[ids::ovSendDestinationTrackId]).getLargeIntValue());
    record->setProperty ("slotIndex", static_cast<int> (send.state[ids::ovSendSlotIndex]));
    record->setProperty ("levelDb", (double) send.getGainDb());
    // These are the effective pans, so a following send reports the track's pan and not its own
    // stored one.
    record->setProperty ("pan", pans.empty() ? 0.0 : pans.front());
    record->setProperty ("channelPans", juce::var (panList));
    record->setProperty ("bypassed", json::boolOf (send.state[ids::ovSendUserMuted]));
    record->setProperty ("preFader", json::boolOf (send.state[ids::ovSendPreFader]));
    record->setProperty ("followMainPan", json::boolOf (send.state[ids::ovSendFollowMainPan]));
    return juce::var (record);
}

juce::var SendManager::recordOf (te::AuxSendPlugin& send)
{
    auto* track = dynamic_cast<te::AudioTrack*> (send.getOwnerTrack());
    return track != nullptr ? sendToJson (send, *track) : juce::var();
}

juce::var SendManager::getAllSends()
{
    juce::Array<juce::var> records;

    if (auto* edit = engine.getEdit())
        forEachSend (*edit, [&] (te::AuxSendPlugin& send, te::AudioTrack& track) { records.add (sendToJson (send, track)); });

    return records;
}

//==============================================================================
bool SendManager::moveAuxReturnsBeforeInserts (te::AudioTrack& track)
{
    auto& list = track.getPluginList();
    bool moved = false;

    // Each round moves one return in front of the first insert: insert, return 1, insert, return 2
    // becomes return 1, return 2, insert, insert after two rounds, with the returns in their old
    // order. This relies on insertPlugin moving a plug-in that is already in the list. The attempt
    // count bounds the loop should a move have no effect.
    for (int attempt = list.size(); attempt > 0; --attempt)
    {
        int firstInsert = -1, returnAfter = -1;

        for (int i = 0; i < list.size(); ++i)
        {
            if (firstInsert < 0 && isInsertPlugin (*list[i]))
                firstInsert = i;
            else if (firstInsert >= 0 && dynamic_cast<te::AuxReturnPlugin*> (list[i]) != nullptr)
            {
                returnAfter = i;
                break;
            }
        }

        if (returnAfter < 0)
            break;

        list.insertPlugin (list[returnAfter], firstInsert);
        moved = true;
    }

    return moved;
}

// Returns the bus that feeds this track and makes sure a matching return exists, or -1 on failure.
// A number stored on the track is reused, so further sends to it share one bus and one return.
int SendManager::findOrAllocateBus (te::AudioTrack& destination)
{
    auto* edit = engine.getEdit();
    if (edit == nullptr)
        return -1;

    auto bus = destination.state.hasProperty (ids::ovAuxBusNumber) ? static_cast<int> (destination.state[ids::ovAuxBusNumber]) : -1;

    if (bus < 0)
    {
        // Starting at -1 makes the first bus 0. Both track properties and existing plug-ins are
        // searched, since either may hold a number in use: tracks with 0 and 2 and a send on 4
        // give 5. Gaps are not filled.
        int highest = -1;

        for (auto* track : te::getAudioTracks (*edit))
        {
            if (track->state.hasProperty (ids::ovAuxBusNumber))
                highest = juce::jmax (highest, static_cast<int> (track->state[ids::ovAuxBusNumber]));

            for (auto* plugin : track->getPluginList())
                if (dynamic_cast<te::AuxSendPlugin*> (plugin) != nullptr || dynamic_cast<te::AuxReturnPlugin*> (plugin) != nullptr)
                    highest = juce::jmax (highest, static_cast<int> (plugin->state[busNum]));
        }

        bus = highest + 1;
        // Stored before the return is inserted, so a later attempt uses the same number if that
        // insertion fails.
        destination.state.setProperty (ids::ovAuxBusNumber, bus, nullptr);
    }

    for (auto* plugin : destination.getPluginList())
        if (dynamic_cast<te::AuxReturnPlugin*> (plugin) != nullptr && static_cast<int> (plugin->state[busNum]) == bus)
        {
            moveAuxReturnsBeforeInserts (destination);
            return bus;
        }

    // Position 0 puts the return ahead of the inserts, so the sent signal passes through them and
    // no reordering is needed.
    return destination.getPluginList().insertPlugin (makeAuxState ("auxreturn", bus), 0) != nullptr ? bus : -1;
}

int SendManager::sendInsertIndex (te::AudioTrack& track, bool preFader) const
{
    // A mono audio track takes its sends before the volume plug-in even when they are post-fader;
    // applySendPans then makes them follow the fader instead. With an EQ, the volume and a meter
    // in the list, the index is 1 before the volume and 2 after it.
    const bool before = preFader || isMonoAudioTrack (track);
    auto& list = track.getPluginList();

    for (int i = 0; i < list.size(); ++i)
        if (dynamic_cast<te::VolumeAndPanPlugin*> (list[i]) != nullptr)
            return before ? i : i + 1;

    // Without a volume plug-in there is no position to derive; setSendPreFader then leaves the
    // send where it is.
    return -1;
}

te::AuxSendPlugin* SendManager::placeSend (te::AudioTrack& source, int bus, bool preFader)
{
    auto placed = source.getPluginList().insertPlugin (makeAuxState ("auxsend", bus), sendInsertIndex (source, preFader));
    return dynamic_cast<te::AuxSendPlugin*> (placed.get());
}

juce::var SendManager::createSend (const juce::String& sourceTrackId, const juce::String& destinationTrackId, int slotIndex,
                                   double levelDb, bool preFader, double pan, bool followMainPan, const juce::String& sendId,
                                   const juce::Array<juce::var>& channelPans)
{
    auto* source = engine.findTrackById (sourceTrackId);
    auto* destination = engine.findTrackById (destinationTrackId);
    if (source == nullptr || destination == nullptr)
        return {};

    // Checked before a bus is allocated, so that a refused route leaves no return or bus number
    // behind on the destination.
    if (const auto refusal = engine.checkSendFeedback (*source, *destination))
        return validationError (*refusal);

    const auto bus = findOrAllocateBus (*destination);
    if (bus < 0)
        return {};

    auto* send = placeSend (*source, bus, preFader);
    if (send == nullptr)
        return {};

    send->setGainDb ((float) levelDb);
    auto s = send->state;
    const auto id = sendId.isNotEmpty() ? sendId : send->itemID.toString();
    s.setProperty (ids::ovAppSendId, id, nullptr);
    s.setProperty (ids::ovSendDestinationTrackId, destinationTrackId, nullptr);
    s.setProperty (ids::ovSendSlotIndex, juce::jmax (slotIndex, 0), nullptr);
    s.setProperty (ids::ovSendPan, clampPan (pan), nullptr);

    std::vector<double> pans;
    for (const auto& p : channelPans)
        pans.push_back (clampPan (static_cast<double> (p)));

    // Without a list, a mono source takes the single pan and a two-channel source is spread hard
    // left and right. A given list is stored at its own length; getEffectiveChannelPans fits it to
    // the channels when it is read.
    if (pans.empty())
        pans = channelCountOf (*source) == 1 ? std::vector<double> { clampPan (pan) } : std::vector<double> { -1.0, 1.0 };

    s.setProperty (ids::ovSendChannelPans, channelPansText (pans), nullptr);
    s.setProperty (ids::ovSendPreFader, preFader, nullptr);
    s.setProperty (ids::ovSendFollowMainPan, followMainPan, nullptr);

    // Both calls come after the properties: the pans are computed from them, and the lanes are
    // looked up by the id stored above.
    applySendPans (*send, *source);
    engine.reapplySendAutomationLanes (id);
    return sendToJson (*send, *source);
}

bool SendManager::deleteSend (const juce::String& sendId)
{
    auto* send = findSendById (sendId);
    if (send == nullptr)
        return false;

    // The destination keeps its return and its bus number, which findOrAllocateBus reuses for the
    // next send to that track.
    send->setEnabled (false);
    send->deleteFromParent();
    return true;
}

int SendManager::deleteSendsToTrack (const juce::String& trackId)
{
    auto* edit = engine.getEdit();
    // An empty id is turned away because it would match sends whose destination text is empty.
    if (edit == nullptr || trackId.isEmpty())
        return 0;

    // Collected first and removed afterwards, so the plug-in lists do not change while forEachSend
    // walks through them.
    juce::Array<te::AuxSendPlugin*> doomed;
    forEachSend (*edit, [&] (te::AuxSendPlugin& send, te::AudioTrack&)
    {
        if (json::textOf (send.state[ids::ovSendDestinationTrackId]) == trackId)
            doomed.add (&send);
    });

    for (auto* send : doomed)
    {
        send->setEnabled (false);
        send->deleteFromParent();
    }

    return doomed.size();
}

juce::var SendManager::moveSend (const juce::String& sendId, int slotIndex)
{
    auto* send = findSendById (sendId);
    if (send == nullptr)
        return {};

    // The slot is a number for display order; the position in the plug-in list, and with it the
    // signal path, stays the same.
    send->state.setProperty (ids::ovSendSlotIndex, juce::jmax (slotIndex, 0), nullptr);
    return recordOf (*send);
}

juce::var SendManager::setSendPreFader (const juce::String& sendId, bool preFader)
{
    auto* send = findSendById (sendId);
    auto* track = send != nullptr ? dynamic_cast<te::AudioTrack*> (send->getOwnerTrack()) : nullptr;
    if (track == nullptr)
        return {};

    send->state.setProperty (ids::ovSendPreFader, preFader, nullptr);

    // On a mono audio track both settings belong before the volume plug-in, so there the audible
    // difference comes from the fader setting that applySendPans renews below.
    if (const auto index = sendInsertIndex (*track, preFader); index >= 0)
        track->getPluginList().insertPlugin (send, index);

    applySendPans (*send, *track);
    return sendToJson (*send, *track);
}

// Moves a send by removing it and creating a new one on the other track with the same id, bus and
// settings. As the bus is kept, the destination's return needs no change.
juce::var SendManager::transferSend (const juce::String& sendId, const juce::String& newSourceTrackId, int slotIndex)
{
    auto* send = findSendById (sendId);
    auto* newSource = engine.findTrackById (newSourceTrackId);
    auto* oldSource = send != nullptr ? dynamic_cast<te::AudioTrack*> (send->getOwnerTrack()) : nullptr;
    if (send == nullptr || newSource == nullptr || oldSource == nullptr)
        return {};

    // The route is tested before anything is removed, so a refusal leaves the send as it was.
    // Staying on the same track creates no new route and skips the test.
    if (auto* destination = engine.findTrackById (json::textOf (send->state[ids::ovSendDestinationTrackId]));
        destination != nullptr && newSource != oldSource)
        if (const auto refusal = engine.checkSendFeedback (*newSource, *destination))
            return validationError (*refusal);

    auto settings = SendSettings::of (*send);
    settings.id = sendId;
    // Position and settings have to be read before the removal; the failure branch needs both, and
    // send is not used after it.
    const auto oldIndex = oldSource->getPluginList().indexOf (send);
    const auto oldSettings = SendSettings::of (*send);

    send->setEnabled (false);
    send->deleteFromParent();

    auto* moved = placeSend (*newSource, settings.bus, settings.preFader);

    // The send must not be lost when the new source cannot take it: it goes back to
    // its old track, as it was.
    if (moved == nullptr)
    {
        auto restored = oldSource->getPluginList().insertPlugin (makeAuxState ("auxsend", oldSettings.bus), oldIndex);
        if (auto* back = dynamic_cast<te::AuxSendPlugin*> (restored.get()))
        {
            oldSettings.applyTo (*back);
            applySendPans (*back, *oldSource);
            engine.reapplySendAutomationLanes (oldSettings.id);
        }

        // The caller gets an empty answer even when the send was put back, since the transfer
        // itself failed.
        return {};
    }

    // The slot is replaced after the failure branch, and oldSettings keeps the former one for the
    // way back.
    settings.slot = juce::jmax (slotIndex, 0);
    settings.applyTo (*moved);
    applySendPans (*moved, *newSource);
    engine.reapplySendAutomationLanes (sendId);
    return sendToJson (*moved, *newSource);
}

//==============================================================================
juce::var SendManager::setSendLevel (const juce::String& sendId, double levelDb)
{
    auto* send = findSendById (sendId);
    if (send == nullptr)
        return {};

    send->sendLevelParam->setParameter (positionForDb (levelDb), juce::sendNotification);
    return recordOf (*send);
}

juce::var SendManager::setSendBypass (const juce::String& sendId, bool bypassed)
{
    auto* send = findSendById (sendId);
    if (send == nullptr)
        return {};

    // The record reports this property as "bypassed", not whether the plug-in is enabled, so the
    // user's choice stays readable on its own.
    send->state.setProperty (ids::ovSendUserMuted, bypassed, nullptr);
    engine.applySendEnabledState (*send);
    return recordOf (*send);
}

juce::var SendManager::setSendPan (const juce::String& sendId, int channelIndex, double pan)
{
    auto* send = findSendById (sendId);
    auto* track = send != nullptr ? dynamic_cast<te::AudioTrack*> (send->getOwnerTrack()) : nullptr;
    if (track == nullptr)
        return {};

    const auto n = (size_t) channelCountOf (*track);
    const auto i = (size_t) juce::jmax (channelIndex, 0);

    // Starts from the stored pans rather than the effective ones, so a change made while the send
    // follows the track is kept but not heard until following ends.
    auto pans = parseChannelPans (json::textOf (send->state[ids::ovSendChannelPans]));
    if (pans.empty())
        pans = n == 1 ? std::vector<double> { 0.0 } : std::vector<double> { -1.0, 1.0 };

    fitTo (pans, n);

    // A negative index means the first channel and one beyond the last changes nothing. With -1
    // and 1 stored, setting channel 1 to 0.5 stores -1 and 0.5, and the single pan stays -1.
    if (i < n)
        pans[i] = clampPan (pan);

    send->state.setProperty (ids::ovSendChannelPans, channelPansText (pans), nullptr);
    send->state.setProperty (ids::ovSendPan, pans.front(), nullptr);
    applySendPans (*send, *track);
    return sendToJson (*send, *track);
}

juce::var SendManager::setSendChannelPans (const juce::String& sendId, const juce::Array<juce::var>& list)
{
    auto* send = findSendById (sendId);
    auto* track = send != nullptr ? dynamic_cast<te::AudioTrack*> (send->getOwnerTrack()) : nullptr;
    if (track == nullptr)
        return {};

    std::vector<double> pans;
    for (const auto& p : list)
        pans.push_back (clampPan (static_cast<double> (p)));

    send->state.setProperty (ids::ovSendChannelPans, channelPansText (pans), nullptr);
    // An empty list clears the stored pans. A mono source then falls back to this 0, a two-channel
    // source to hard left and right.
    send->state.setProperty (ids::ovSendPan, pans.empty() ? 0.0 : pans.front(), nullptr);
    applySendPans (*send, *track);
    return sendToJson (*send, *track);
}

juce::var SendManager::setSendFollowMainPan (const juce::String& sendId, bool follow)
{
    auto* send = findSendById (sendId);
    if (send == nullptr)
        return {};

    send->state.setProperty (ids::ovSendFollowMainPan, follow, nullptr);

    auto* track = dynamic_cast<te::AudioTrack*> (send->getOwnerTrack());
    if (track == nullptr)
        return {};

    applySendPans (*send, *track);
    // Following changes which pan is in force, so the lanes are applied again after the new pans
    // are set.
    engine.reapplySendAutomationLanes (getSendId (*send));
    return sendToJson (*send, *track);
}

void SendManager::applySendPans (te::AuxSendPlugin& send, te::AudioTrack& source)
{
    const auto pans = getEffectiveChannelPans (send, source);
    const auto depth = (float) engine.getPanDepth();
    const bool mono = isMonoAudioTrack (source);

    // A post-fader send on a mono audio track sits before the volume plug-in and would miss the
    // fader without this. On a two-channel track the send comes after the volume plug-in, which
    // has already applied it.
    send.setSendFollowsTrackFader (! json::boolOf (send.state[ids::ovSendPreFader]) && mono);
    send.setSendPanDepth (depth);

    // One pan sets the left parameter alone, with law 1 on a mono audio track and 2 on other
    // one-channel tracks; the right parameter keeps its old value. Two pans use law 0 and set
    // both.
    if (pans.size() < 2)
    {
        send.setSendPanLaw (mono ? 1 : 2);
        send.sendPanLParam->setParameter (pans.empty() ? 0.0f : (float) pans.front(), juce::sendNotification);
        return;
    }

    send.setSendPanLaw (0);
    send.sendPanLParam->setParameter ((float) pans[0], juce::sendNotification);
    send.sendPanRParam->setParameter ((float) pans[1], juce::sendNotification);
}

void SendManager::reapplySendPans()
{
    // Brings the sends up to date with values read from outside their own state, such as the
    // engine's pan depth.
    if (auto* edit = engine.getEdit())
        forEachSend (*edit, [&] (te::AuxSendPlugin& send, te::AudioTrack& track) { applySendPans (send, track); });
}

void SendManager::syncFollowMainPan (const juce::String& trackId)
{
    auto* track = engine.findTrackById (trackId);
    if (track == nullptr)
        return;

    // Sends with pans of their own are skipped, because the track's pan does not enter their
    // result.
    for (auto* plugin : track->getPluginList().getPlugins())
        if (auto* send = dynamic_cast<te::AuxSendPlugin*> (plugin); send != nullptr && json::boolOf (send->state[ids::ovSendFollowMainPan]))
            applySendPans (*send, *track);
}

} // namespace ostrevane::inserts
