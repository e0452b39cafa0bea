/*
 * Takes in a block's MIDI, then silences its stretch of the output buffer; without a buffer,
 * samples or preparation it does neither.
 */
#include "processors/instruments/BuiltInInstruments.h"

namespace ostrevane::processors
{

void OstrevaneInstrumentPlugin::applyToBuffer (const te::PluginRenderContext& rc)
{
    if (rc.destBuffer == nullptr || rc.bufferNumSamples <= 0 || ! prepared)
        return;

    gatherBlockMidi (rc, rc.bufferNumSamples);

    for (int ch = 0; ch < rc.destBuffer->getNumChannels(); ++ch)
        rc.destBuffer->clear (ch, rc.bufferStartSample, rc.bufferNumSamples);
}

} // namespace ostrevane::processors
