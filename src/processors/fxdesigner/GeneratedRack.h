#pragma once

#include "processors/fxdesigner/EffectChainDescription.h"

namespace ostrevane
{

/** The running form of a designed chain. What renders ask of it is here: the longest
    single echo of the chain's audible delays, to lengthen a render by. */
struct GeneratedRack
{
    /** The largest delay time of the audible delay modules of the active blocks (0
        without one); feedback and reverbs are not counted. */
    static double getTailSeconds (const std::vector<GeneratedBlockSpec>& blocks, double bpm);
};

} // namespace ostrevane
