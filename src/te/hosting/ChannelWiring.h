#pragma once

#include <vector>

namespace te
{

/** How a track's channels meet a hosted plug-in's audio ports.

    A track carries two channels. The plug-in's main input takes them one to one; a
    mono main input takes their average, so that both reach it. The track takes the
    main output's channels one to one; a mono main output feeds both track channels.
    So no channel ever passes dry while another is processed. Every other port gets a
    buffer of its own: inputs the track does not feed read silence, outputs it does
    not use write to scratch. A plug-in without a main output leaves the track's
    audio as it was.
*/
struct ChannelWiring
{
    static constexpr int silence = -1;      // an input that reads silence
    static constexpr int trackMix = -2;     // an input that reads the track's channels averaged
    static constexpr int unchanged = -1;    // a track channel the plug-in does not write

    /** One entry per instance input channel: a track channel, silence or trackMix. */
    std::vector<int> inputSources;

    /** One entry per track channel: the instance output channel it takes, or unchanged. */
    std::vector<int> trackSources;

    /** The channels the instance's buffer needs: every input and every output port. */
    int instanceChannels = 0;

    static ChannelWiring make (int trackChannels, int mainInputs, int totalInputs,
                               int mainOutputs, int totalOutputs);
};

} // namespace te
