#pragma once

#include <juce_core/juce_core.h>

#include <map>
#include <set>
#include <vector>

namespace ostrevane::processors
{

// The effect chain the FX Designer runs, as the page describes it in JSON: up to 16
// parallel blocks of 1 to 8 serial modules of 14 types. Parsing validates every limit,
// fills every default, clamps every number and fixes every id, so describeChain() of
// a parse is the chain in normal form. All functions are pure and thread-agnostic.

/** One module: a DSP unit of one type with its numeric parameters. */
struct GeneratedModuleSpec
{
    juce::String type, name, description;
    std::map<juce::String, double> params;
    bool bypassed = false;

    /** The stored value, or fallback when the module has no such parameter. */
    double getParam (const juce::String& name, double fallback) const;

    bool operator== (const GeneratedModuleSpec&) const = default;
};

/** One block: modules in series, a volume, a pan position and a bypass switch. */
struct GeneratedBlockSpec
{
    juce::String id, name, description;
    double volumeDb = 0.0, pan = 0.0;
    bool bypassed = false;
    std::vector<GeneratedModuleSpec> modules;

    bool operator== (const GeneratedBlockSpec&) const = default;
};

struct ChainParseResult
{
    bool ok = false;
    std::vector<GeneratedBlockSpec> blocks;
    juce::String error;
};

static constexpr int maxChainBlocks = 16;
static constexpr int maxBlockModules = 8;

ChainParseResult parseGeneratedChain (const juce::String& json);
bool buildGeneratedBlock (const juce::var& block, GeneratedBlockSpec& out, juce::String& error);
bool buildGeneratedModule (const juce::DynamicObject& module, GeneratedModuleSpec& out, juce::String& error);

/** Trimmed; empty takes the fallback; beyond 160 characters cut, trimmed and "..." added. */
juce::String sanitizeChainText (juce::String text, const juce::String& fallback);

bool readBlockNumber (const juce::DynamicObject& block, const juce::String& name, double defaultValue,
                     double min, double max, double& out, juce::String& error);
bool readModuleParam (const juce::DynamicObject& params, const juce::String& name, double defaultValue,
                      double min, double max, std::map<juce::String, double>& out, juce::String& error);

/** True only for the JSON boolean true. */
bool readBlockBypassed (const juce::DynamicObject&);

bool checkParamNames (const juce::DynamicObject& params, const std::set<juce::String>& allowed, juce::String& error);
bool readTempoSyncParams (juce::DynamicObject& params, std::map<juce::String, double>& out, juce::String& error);

/** The normalised JSON text of a chain (what the designer stores and the page reads). */
juce::String describeChain (const std::vector<GeneratedBlockSpec>& blocks);

/** The same chain as a value, for replies and events. */
juce::var chainToVar (const std::vector<GeneratedBlockSpec>& blocks);

/** Type-dependent defaults of the chorus, flanger and phaser modules. */
double defaultModulationRate (const GeneratedModuleSpec&);
double defaultModulationFeedback (const GeneratedModuleSpec&);

/** The echo time of a delay module at a tempo, in seconds (free, or synced and limited). */
double delayModuleSeconds (const GeneratedModuleSpec&, double bpm);
bool isAudibleDelayModule (const GeneratedModuleSpec&);

/** How long the chain keeps sounding after its input stops (0..3600 s). */
double estimateChainTailSeconds (const std::vector<GeneratedBlockSpec>& blocks, double bpm);

/** The module types, in a fixed order. */
const juce::StringArray& generatedModuleTypes();

} // namespace ostrevane::processors
