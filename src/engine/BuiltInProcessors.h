#pragma once

#include "te/plugins/Plugin.h"

namespace ostrevane
{

/** The least form of each built-in processor: it has its type text, says whether it is
    an instrument, and passes audio through unchanged. The effects and instruments
    proper replace these classes' insides; their type texts and class names stay. */
class OstrevaneProcessor : public te::Plugin
{
public:
    OstrevaneProcessor (te::PluginCreationInfo info, juce::String type, bool instrument)
        : te::Plugin (info), typeName (std::move (type)), isInstrumentType (instrument) {}

    juce::String getPluginType() override          { return typeName; }
    bool isSynth() override                        { return isInstrumentType; }
    bool takesMidiInput() override                 { return isInstrumentType; }

    /** True for the instruments, which preview notes play through. */
    bool isInstrument() const noexcept             { return isInstrumentType; }

private:
    const juce::String typeName;
    const bool isInstrumentType;
};

#define OSTREVANE_DECLARE_PROCESSOR(ClassName, typeText, instrument)                     \
    class ClassName final : public OstrevaneProcessor                                    \
    {                                                                                    \
    public:                                                                              \
        static constexpr const char* xmlTypeName = typeText;                             \
        explicit ClassName (te::PluginCreationInfo info)                                 \
            : OstrevaneProcessor (info, xmlTypeName, instrument) {}                      \
    };

OSTREVANE_DECLARE_PROCESSOR (OstrevaneEQ,               "EQ",                    false)
OSTREVANE_DECLARE_PROCESSOR (OstrevaneCompressor,       "COMPRESSOR",            false)
OSTREVANE_DECLARE_PROCESSOR (OstrevaneLimiter,          "LIMITER",               false)
OSTREVANE_DECLARE_PROCESSOR (OstrevaneReverb,           "REVERB",                false)
OSTREVANE_DECLARE_PROCESSOR (OstrevaneDelay,            "DELAY",                 false)
OSTREVANE_DECLARE_PROCESSOR (OstrevaneGate,             "GATE",                  false)
OSTREVANE_DECLARE_PROCESSOR (OstrevaneChorus,           "CHORUS",                false)
OSTREVANE_DECLARE_PROCESSOR (OstrevanePhaser,           "PHASER",                false)
OSTREVANE_DECLARE_PROCESSOR (OstrevaneFlanger,          "FLANGER",               false)
OSTREVANE_DECLARE_PROCESSOR (OstrevaneOverdrive,        "OVERDRIVE",             false)
OSTREVANE_DECLARE_PROCESSOR (OstrevaneTremolo,          "TREMOLO",               false)
OSTREVANE_DECLARE_PROCESSOR (OstrevaneVibrato,          "VIBRATO",               false)
OSTREVANE_DECLARE_PROCESSOR (OstrevaneAutoPan,          "AUTO_PAN",              false)
OSTREVANE_DECLARE_PROCESSOR (OstrevaneBitcrusher,       "BITCRUSHER",            false)
OSTREVANE_DECLARE_PROCESSOR (OstrevaneUtility,          "UTILITY",               false)
OSTREVANE_DECLARE_PROCESSOR (OstrevaneTapeSaturation,   "TAPE_SATURATION",       false)
OSTREVANE_DECLARE_PROCESSOR (OstrevaneAutoFilter,       "AUTO_FILTER",           false)
OSTREVANE_DECLARE_PROCESSOR (OstrevaneDeEsser,          "DE_ESSER",              false)
OSTREVANE_DECLARE_PROCESSOR (OstrevaneStereoImager,     "STEREO_IMAGER",         false)
OSTREVANE_DECLARE_PROCESSOR (OstrevaneStereoSpreader,   "STEREO_SPREADER",       false)
OSTREVANE_DECLARE_PROCESSOR (OstrevaneExpander,         "EXPANDER",              false)
OSTREVANE_DECLARE_PROCESSOR (OstrevaneFxDesigner,       "OSTREVANE_FX_DESIGNER", false)
OSTREVANE_DECLARE_PROCESSOR (OstrevaneSynth,            "SYNTH",                 true)
OSTREVANE_DECLARE_PROCESSOR (OstrevaneDrumMachine,      "DRUM_MACHINE",          true)
OSTREVANE_DECLARE_PROCESSOR (OstrevaneSampler,          "INSTRUMENT_SAMPLER",    true)
OSTREVANE_DECLARE_PROCESSOR (OstrevaneDrumSampler,      "DRUM_SAMPLER",          true)
OSTREVANE_DECLARE_PROCESSOR (OstrevaneGuitarAmp,        "GUITAR_AMP",            false)
OSTREVANE_DECLARE_PROCESSOR (OstrevaneBassAmp,          "BASS_AMP",              false)
OSTREVANE_DECLARE_PROCESSOR (LoudnessTapPlugin,         "ovLoudnessTap",         false)

#undef OSTREVANE_DECLARE_PROCESSOR

/** The two-channel pan insert: one pan per channel ("panL", "panR", -1..1), the
    session's pan depth ("depth", dB at the centre) and the track's automatable mute
    ("trackMute"). */
class OstrevaneChannelPan final : public OstrevaneProcessor
{
public:
    static constexpr const char* xmlTypeName = "channelpan";

    explicit OstrevaneChannelPan (te::PluginCreationInfo);

    te::AutomatableParameter* panL = nullptr;
    te::AutomatableParameter* panR = nullptr;
    te::AutomatableParameter* depth = nullptr;
    te::AutomatableParameter* trackMute = nullptr;      ///< 0 or 1; mute automation drives it
};

/** Stands in the chain for a plug-in that could not be loaded, keeping its saved insert
    description (`ovUnavailableSavedInsert`) so that the real plug-in can take its place
    later. Silent pass-through. */
class UnavailableInsertPlugin final : public OstrevaneProcessor
{
public:
    static constexpr const char* xmlTypeName = "ovUnavailableInsert";

    explicit UnavailableInsertPlugin (te::PluginCreationInfo info)
        : OstrevaneProcessor (info, xmlTypeName, false) {}

    /** The saved description as a JSON value (void when none). */
    juce::var getSavedInsert() const;
};

} // namespace ostrevane
