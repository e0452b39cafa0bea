/*
 * Works out how long a render goes on after its range and which tracks it has to include. The tail
 * functions take the longest value among enabled plug-ins. The track functions follow output
 * routing, aux sends and side chains, each growing its collection until nothing new is found:
 * makeTrackRenderSet goes towards the tracks that receive the signal, collectFeedingTracks towards
 * those that supply it. Track sets use positions in te::getAllTracks as bits, so they hold only
 * while that list stays the same.
 */
#include "render/RenderTails.h"

#include "processors/effects/DelayAndLimiter.h"
#include "processors/fxdesigner/OstrevaneFxDesigner.h"
#include "te/AudioTrack.h"
#include "te/Edit.h"
#include "te/plugins/AuxReturnPlugin.h"
#include "te/plugins/AuxSendPlugin.h"
#include "te/plugins/Plugin.h"

#include <cmath>

namespace ostrevane::render
{

using processors::OstrevaneDelay;
using processors::OstrevaneFxDesigner;

double computeRenderTail (const te::Edit& edit, double tailSeconds)
{
    // Written as a negation so that NaN also means no tail.
    if (! (tailSeconds > 0))
        return 0.0;

    auto tail = tailSeconds;

    // An infinite tail would keep the render from ending, so only finite ones count. With 2 s
    // asked for and tails of 0.5 s, 6 s and infinity, the answer is 6 s.
    for (auto* plugin : te::getAllPlugins (edit, true))
        if (plugin != nullptr && plugin->isEnabled())
            if (const auto length = plugin->getTailLength(); std::isfinite (length) && length > tail)
                tail = length;

    return tail;
}

void applyEffectTail (const te::Edit& edit, te::Renderer::Parameters& params)
{
    // Without an allowance the parameters are left untouched; with one, tailSilenceSeconds is
    // overwritten, with 0 when no enabled delay is found.
    if (! (params.endAllowance > 0))
        return;

    double longest = 0.0;

    // A designed chain's longest echo (at the Edit's slowest tempo) counts like a delay's.
    for (auto* plugin : te::getAllPlugins (edit, true))
    {
        if (plugin == nullptr || ! plugin->isEnabled())
            continue;

        if (auto* designer = dynamic_cast<OstrevaneFxDesigner*> (plugin))
            longest = std::max (longest, designer->getLongestDelaySeconds (designer->getSlowestEditTempo()));
        else if (auto* delay = dynamic_cast<OstrevaneDelay*> (plugin))
            longest = std::max (longest, delay->getTailSeconds());
    }

    params.tailSilenceSeconds = longest;
}

} // namespace ostrevane::render

//==============================================================================
namespace ostrevane::render
{

namespace
{
    // Plug-ins of one type in track order. The pointers are borrowed from the track and must not
    // outlive its plug-ins.
    template <typename PluginType>
    juce::Array<PluginType*> pluginsOf (const te::AudioTrack& track, bool enabledOnly)
    {
        juce::Array<PluginType*> found;

        for (auto* plugin : track.getAllPlugins())
            if (auto* typed = dynamic_cast<PluginType*> (plugin); typed != nullptr && (! enabledOnly || typed->isEnabled()))
                found.add (typed);

        return found;
    }
}

int findTrackIndex (const te::Edit& edit, const te::Track& track)
{
    // The cast only lets the pointer be compared with the list's non-const entries; the track is
    // not changed.
    return te::getAllTracks (edit).indexOf (const_cast<te::Track*> (&track));
}

// One matching pair of bus numbers is enough. With enabledOnly, both the send and the return must
// be enabled.
bool sendsTo (const te::AudioTrack& from, const te::AudioTrack& to, bool enabledOnly)
{
    for (auto* send : pluginsOf<te::AuxSendPlugin> (from, enabledOnly))
        for (auto* ret : pluginsOf<te::AuxReturnPlugin> (to, enabledOnly))
            if (send->getBusNumber() == ret->getBusNumber())
                return true;

    return false;
}

juce::BigInteger makeTrackRenderSet (const te::Edit& edit, te::AudioTrack& track, bool bakeInAuxSends)
{
    juce::Array<te::AudioTrack*> listed { &track };

    if (bakeInAuxSends)
    {
        const auto candidates = te::getAudioTracks (edit);

        // The list grows during the walk, so tracks added here are followed in turn. If a vocal
        // outputs to track B and sends on bus 3 to a reverb track's return, the set is the vocal,
        // B and the reverb track, plus whatever those two reach. Disabled sends are followed too.
        for (int i = 0; i < listed.size(); ++i)
        {
            auto* x = listed[i];

            if (auto* destination = x->getOutput().getDestinationTrack())
                listed.addIfNotAlreadyThere (destination);

            for (auto* t : candidates)
                if (sendsTo (*x, *t, false))
                    listed.addIfNotAlreadyThere (t);
        }
    }

    juce::BigInteger set;

    for (auto* t : listed)
        if (const auto index = findTrackIndex (edit, *t); index >= 0)
            set.setBit (index);

    return set;
}

juce::Array<te::AudioTrack*> collectFeedingTracks (const te::Edit& edit, te::AudioTrack& bus)
{
    // The bus is listed from the start, so its direct feeders are found first and a route leading
    // back to it is not added again. It is taken out at the end.
    juce::Array<te::AudioTrack*> listed { &bus };
    const auto candidates = te::getAudioTracks (edit);

    for (int i = 0; i < listed.size(); ++i)
        for (auto* c : candidates)
            if (! listed.contains (c) && (c->getOutput().getDestinationTrack() == listed[i] || sendsTo (*c, *listed[i], true)))
                listed.add (c);

    listed.removeFirstMatchingValue (&bus);
    return listed;
}

bool isFedBusWithContent (const te::Edit& edit, te::AudioTrack& track)
{
    // A track with clips of its own does not count, whatever feeds it.
    if (track.getNumClips() > 0)
        return false;

    for (auto* feeder : collectFeedingTracks (edit, track))
        if (feeder->getNumClips() > 0)
            return true;

    return false;
}

void addSidechainSources (const te::Edit& edit, te::Renderer::Parameters& params)
{
    const auto tracks = te::getAllTracks (edit);

    // One pass is not enough when a source stands before the track that uses it. If track 5 is
    // keyed by 2 and 2 by 0, the first pass adds 2, the second adds 0 and the third changes
    // nothing. Each repeat needs a newly set bit, so the loop ends.
    for (bool changed = true; changed;)
    {
        changed = false;

        for (int i = 0; i < tracks.size(); ++i)
        {
            auto* audio = params.tracksToDo[i] ? dynamic_cast<te::AudioTrack*> (tracks[i]) : nullptr;

            if (audio == nullptr)
                continue;

            for (auto* plugin : audio->getAllPlugins())
            {
                const auto source = plugin->getSidechainSourceID();

                if (! source.isValid() || ! plugin->isEnabled())
                    continue;

                // A track that is already being rendered is skipped, so it stays audible although
                // it is also a side-chain source. Only newly added tracks are marked source-only.
                if (auto* track = te::findTrackForID (edit, source))
                    if (const auto j = tracks.indexOf (track); j >= 0 && ! params.tracksToDo[j])
                    {
                        params.tracksToDo.setBit (j);
                        params.sourceOnlyTracks.setBit (j);
                        changed = true;
                    }
            }
        }
    }
}

} // namespace ostrevane::render
