/*
 * Builds the list of insertable plug-ins as JSON-like rows. The built-in rows come from a fixed
 * table; the hosted ones start from the known descriptions grouped by identity, preferred copy
 * first. Successive format passes over that list then share two sets: the match keys already
 * taken, and the VST2 class ids that chosen VST3 plug-ins replace. Because each pass reads what
 * earlier ones stored, the pass order decides which build of a plug-in is offered. Rows are made
 * only after the passes, from the chosen descriptions.
 */
#include "inserts/PluginCatalog.h"
#include "inserts/PluginIdentity.h"

#include "pluginscan/CompatibilityMemory.h"

#include <set>

namespace ostrevane::inserts
{

// Trimming comes before the character filter, so a dropped character can leave a space at the
// edge: "é Amp" becomes " Amp". The cut comes last and so counts only characters that were kept.
juce::String cleanCatalogText (const juce::String& text, int maxLength)
{
    static const juce::String allowed ("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 _-+./()[]{}:,;!@#$%^&*|<>=?~");
    return text.trim().retainCharacters (allowed).substring (0, maxLength);
}

juce::Array<juce::var> builtInCatalogRows()
{
    struct Row { const char* type; const char* name; const char* category; bool instrument; };
    static const Row rows[] = {
        { "EQ", "EQ", "EQ", false },
        { "COMPRESSOR", "Compressor", "Dynamics", false },
        { "LIMITER", "Limiter", "Dynamics", false },
        { "REVERB", "Reverb", "Reverb", false },
        { "DELAY", "Delay", "Delay", false },
        { "GATE", "Noise Gate", "Dynamics", false },
        { "CHORUS", "Chorus", "Modulation", false },
        { "PHASER", "Phaser", "Modulation", false },
        { "FLANGER", "Flanger", "Modulation", false },
        { "OVERDRIVE", "Overdrive", "Distortion", false },
        { "TREMOLO", "Tremolo", "Modulation", false },
        { "VIBRATO", "Vibrato", "Modulation", false },
        { "AUTO_PAN", "Auto Pan", "Modulation", false },
        { "BITCRUSHER", "Bitcrusher", "Distortion", false },
        { "UTILITY", "Utility", "Utility", false },
        { "TAPE_SATURATION", "Tape Saturation", "Distortion", false },
        { "AUTO_FILTER", "Auto Filter", "Filter", false },
        { "DE_ESSER", "De-Esser", "Dynamics", false },
        { "STEREO_IMAGER", "Stereo Imager", "Stereo", false },
        { "STEREO_SPREADER", "Stereo Spreader", "Stereo", false },
        { "EXPANDER", "Expander", "Dynamics", false },
        { "OSTREVANE_FX_DESIGNER", "FX Designer", "AI", false },
        { "SYNTH", "Synth", "Instrument", true },
        { "DRUM_MACHINE", "Drum Machine", "Instrument", true },
        { "INSTRUMENT_SAMPLER", "Instrument Sampler", "Instrument", true },
        { "DRUM_SAMPLER", "Drum Sampler", "Instrument", true },
        { "GUITAR_AMP", "Guitar Amp", "Amp", false },
        { "BASS_AMP", "Bass Amp", "Amp", false },
    };

    juce::Array<juce::var> list;

    for (const auto& r : rows)
    {
        auto* row = new juce::DynamicObject();
        row->setProperty ("type", r.type);
        row->setProperty ("name", r.name);
        row->setProperty ("category", r.category);
        row->setProperty ("isBuiltIn", true);
        row->setProperty ("isExternal", false);
        row->setProperty ("isInstrument", r.instrument);
        list.add (juce::var (row));
    }

    return list;
}

namespace
{
    // The display texts are cleaned, but the identifier string and file path go in unchanged,
    // because they have to match the description exactly when a plug-in is looked up by them.
    juce::var externalRow (const juce::PluginDescription& d)
    {
        // The fallback names are chosen after cleaning, so a category made up only of dropped
        // characters also becomes "Uncategorized".
        const auto category = cleanCatalogText (d.category, 120);
        const auto format = cleanCatalogText (d.pluginFormatName, 32);

        auto* row = new juce::DynamicObject();
        row->setProperty ("type", d.createIdentifierString());
        row->setProperty ("pluginId", d.createIdentifierString());
        row->setProperty ("name", cleanCatalogText (d.name, 200));
        row->setProperty ("manufacturer", cleanCatalogText (d.manufacturerName, 120));
        row->setProperty ("category", category.isNotEmpty() ? category : juce::String ("Uncategorized"));
        row->setProperty ("format", format.isNotEmpty() ? format : juce::String ("Unknown"));
        row->setProperty ("isExternal", true);
        row->setProperty ("isBuiltIn", false);
        row->setProperty ("isInstrument", d.isInstrument);
        row->setProperty ("uniqueId", d.uniqueId);
        row->setProperty ("pluginUniqueId", pluginUniqueIdText (d));
        row->setProperty ("filePath", d.fileOrIdentifier);
        return juce::var (row);
    }

    // Keeps instruments and effects apart in the superseded set: a VST3 effect storing an id with
    // "#e" does not hide a VST instrument whose id ends in "#i".
    juce::String kindSuffix (bool instrument)     { return instrument ? "#i" : "#e"; }

    bool supersededVst2 (const juce::PluginDescription& d, const std::set<juce::String>& superseded)
    {
        if (d.pluginFormatName != "VST" || superseded.empty())
            return false;

        // The older uid is used only when uniqueId is 0.
        const auto id = d.uniqueId != 0 ? d.uniqueId : d.deprecatedUid;

        // The class id is computed from the number and a name, so both names of the description
        // are tried; one hit is enough.
        for (const auto& name : { d.name, d.descriptiveName })
            if (name.isNotEmpty() && superseded.count (pluginscan::vst2CompatibleClassId (id, name) + kindSuffix (d.isInstrument)) > 0)
                return true;

        return false;
    }
}

juce::var buildPluginCatalog (const juce::Array<juce::PluginDescription>& known, const CatalogFilters& filters)
{
    auto rows = builtInCatalogRows();
    const auto ordered = groupDescriptionsByIdentity (known, filters.inStandardFolder);

    std::set<juce::String> addedKeys, superseded;
    juce::Array<juce::PluginDescription> chosen;

    // Takes the first acceptable description per match key; an empty format accepts every format.
    auto pass = [&] (const juce::String& format)
    {
        for (const auto& d : ordered)
        {
            if ((format.isNotEmpty() && d.pluginFormatName != format) || (filters.exclude != nullptr && filters.exclude (d))
                 || supersededVst2 (d, superseded))
                continue;

            // The key is claimed only after the filters, so an excluded copy does not block a
            // later copy with the same key. Descriptions without a key are left out.
            const auto key = makePluginMatchKey (d);
            if (key.isEmpty() || ! addedKeys.insert (key).second)
                continue;

            chosen.add (d);

            // Only a VST3 that was chosen adds its replaced ids; an excluded or repeated one hides
            // nothing.
            if (d.pluginFormatName == "VST3" && filters.compatibility != nullptr)
                if (const auto* ids = filters.compatibility (d))
                    for (const auto& id : *ids)
                        superseded.insert (id + kindSuffix (d.isInstrument));
        }
    };

    // VST3 must run first, since the VST pass relies on its keys and replaced ids. The last pass
    // sees VST3 and VST entries again, but their keys are already taken or the same filters reject
    // them.
    pass ("VST3");
    pass ("VST");
    pass ({});

    for (const auto& d : chosen)
        if (d.fileOrIdentifier.trim().isNotEmpty() && d.createIdentifierString().isNotEmpty())
            rows.add (externalRow (d));

    return rows;
}

juce::String pluginCatalogPath (int revision)
{
    return "ostrevane/plugin-catalog/available-" + juce::String (revision) + ".json";
}

} // namespace ostrevane::inserts
