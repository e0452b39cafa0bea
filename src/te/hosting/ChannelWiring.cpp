/*
 * Fills two routing tables with defaults, then overwrites the entries the main ports serve, so
 * extra ports keep theirs.
 */
#include "te/hosting/ChannelWiring.h"

#include <algorithm>

namespace te
{

ChannelWiring ChannelWiring::make (int trackChannels, int mainInputs, int totalInputs,
                                   int mainOutputs, int totalOutputs)
{
    trackChannels = std::max (0, trackChannels);
    totalInputs = std::max (0, totalInputs);
    totalOutputs = std::max (0, totalOutputs);
    // Needs the totals already non-negative: std::clamp is undefined if its upper bound is below
    // 0.
    mainInputs = std::clamp (mainInputs, 0, totalInputs);
    mainOutputs = std::clamp (mainOutputs, 0, totalOutputs);

    ChannelWiring w;
    w.instanceChannels = std::max (totalInputs, totalOutputs);
    w.inputSources.assign ((size_t) totalInputs, silence);
    w.trackSources.assign ((size_t) trackChannels, unchanged);

    // A one-channel track takes the loop instead, giving source 0.
    if (mainInputs == 1 && trackChannels > 1)
        w.inputSources[0] = trackMix;
    else
        for (int ch = 0; ch < std::min (mainInputs, trackChannels); ++ch)
            w.inputSources[(size_t) ch] = ch;

    // Two track channels become {0, 0}; with no main output both stay unchanged.
    if (mainOutputs == 1)
        std::fill (w.trackSources.begin(), w.trackSources.end(), 0);
    else
        for (int ch = 0; ch < std::min (mainOutputs, trackChannels); ++ch)
            w.trackSources[(size_t) ch] = ch;

    return w;
}

} // namespace te
