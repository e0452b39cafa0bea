/*
 * Builds the JSON page that describes a hosted plug-in's automatable parameters, with search,
 * paging and a revision hash. getParameterSchema walks the plug-in's own parameter list, pairs a
 * parameter with the engine's parameter of the same id, and has describe turn the pair into a JSON
 * descriptor and a signature text. The signatures feed the hash, while the descriptors are
 * filtered by the query and then cut to the requested page. The schema helpers normalise the
 * request: query tokens, ids, offset and limit.
 */
#include "inserts/ParameterSchema.h"
#include "base/ValueReading.h"

#include "inserts/InsertManager.h"
#include "inserts/PluginIdentity.h"
#include "base/JsonWriter.h"
#include "services/Sha256.h"
#include "te/hosting/ExternalPlugin.h"
#include "te/hosting/Lv2Ports.h"

#include <cmath>
#include <map>
#include <optional>
#include <unordered_map>

namespace ostrevane::inserts
{

namespace schema
{

// Splits on white space, commas, bars and slashes outside quotes. The quote marks stay in the
// token: gain|"low cut" gives gain and "low cut", the second with its marks. An unclosed quote
// runs to the end of the query.
juce::StringArray tokeniseQuery (const juce::String& query)
{
    juce::StringArray tokens;
    juce::String current;
    juce::juce_wchar quote = 0;

    const auto finish = [&]
    {
        if (const auto token = current.trim(); token.isNotEmpty())
            tokens.add (token);
        current.clear();
    };

    for (auto p = query.getCharPointer(); ! p.isEmpty(); ++p)
    {
        const auto c = *p;

        if (quote != 0)
        {
            current += juce::String::charToString (c);
            if (c == quote)
                quote = 0;
        }
        else if (c == '"' || c == '\'')
        {
            quote = c;
            current += juce::String::charToString (c);
        }
        else if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ',' || c == '|' || c == '/')
        {
            finish();
        }
        else
        {
            current += juce::String::charToString (c);
        }
    }

    finish();
    return tokens;
}

juce::String formatDisplayNumber (double value)
{
    if (! std::isfinite (value))
        return "0";

    char text[64];
    std::snprintf (text, sizeof (text), "%.6f", value);
    juce::String result (text);

    // Zeros go first and the point after them, so 10 is written 10.000000, becomes 10. and then
    // 10, keeping its own zero. A tiny negative such as -0.0000001 comes down to -0 and is
    // answered as 0.
    if (result.containsChar ('.'))
        result = result.trimCharactersAtEnd ("0").trimCharactersAtEnd (".");

    return result == "-0" ? juce::String ("0") : result;
}

// Keeps its trailing zeros, so a number has one fixed form in the hashed text: 0.5 is 0.500000000.
juce::String formatSignatureNumber (double value)
{
    char text[64];
    std::snprintf (text, sizeof (text), "%.9f", value);
    return text;
}

int clampOffset (int offset)     { return offset < 1 ? 0 : offset; }
int clampLimit (int limit)       { return limit < 1 ? 100 : std::min (limit, 500); }

// Anything but an array gives an empty list, which getParameterSchema takes as no id filter. Ids
// are cut to 500 characters before the duplicate test, so two that differ only after that count as
// one.
juce::StringArray readParameterIds (const juce::var& ids)
{
    juce::StringArray kept;

    if (auto* list = ids.getArray())
    {
        for (const auto& id : *list)
        {
            const auto text = json::textOf (id).substring (0, 500);

            if (text.isEmpty() || kept.contains (text))
                continue;

            kept.add (text);
            if (kept.size() >= 500)
                break;
        }
    }

    return kept;
}

bool descriptorMatches (const juce::String& descriptorJson, const juce::StringArray& tokens)
{
    // One matching token is enough. The search runs over the whole descriptor JSON, so a token in
    // double quotes matches a complete text value: "gain" matches the name Gain but not the name
    // Gain Trim.
    for (const auto& token : tokens)
        if (descriptorJson.containsIgnoreCase (token))
            return true;

    return false;
}

} // namespace schema

//==============================================================================
namespace
{
    // Separators for the hashed text. Without them the fields ab and c would run together like a
    // and bc, and two different schemas could share a revision.
    constexpr juce::juce_wchar unitSeparator = 0x1f, recordSeparator = 0x1e, groupSeparator = 0x1d;

    bool isAudioUnitFormat (const juce::String& formatName)
    {
        return formatName.containsIgnoreCase ("AudioUnit") || formatName.containsIgnoreCase ("Audio Unit");
    }

    /** Parameter -> its groups' names from the root, trimmed, empty ones skipped. */
    void collectGroupPaths (const juce::AudioProcessorParameterGroup& group, const juce::String& path,
                            std::map<const juce::AudioProcessorParameter*, juce::String>& paths)
    {
        for (auto* node : group)
        {
            if (auto* parameter = node->getParameter())
            {
                paths[parameter] = path;
            }
            else if (auto* child = node->getGroup())
            {
                // An unnamed group passes its parent's path on, so Env inside an unnamed group
                // inside Osc becomes Osc / Env.
                const auto name = child->getName().trim();
                collectGroupPaths (*child, name.isEmpty() ? path : (path.isEmpty() ? name : path + " / " + name), paths);
            }
        }
    }

    juce::String textOf (juce::AudioProcessorParameter& parameter, float normalised, bool audioUnit)
    {
        if (audioUnit)
            return {};

        try
        {
            return parameter.getText (normalised, 128).substring (0, 128);
        }
        catch (...)
        {
            // An exception thrown by the plug-in is treated as no text, so one parameter does not
            // abort the whole schema.
            return {};
        }
    }

    /** A value text when the plug-in gives none. */
    juce::String fallbackText (bool boolean, float normalised, double number, const juce::String& unit)
    {
        if (boolean)
            return normalised >= 0.5f ? "On" : "Off";

        const auto text = schema::formatDisplayNumber (number);
        return unit.isNotEmpty() ? text + " " + unit : text;
    }

    // One parameter's JSON and the text that goes into the revision hash. The signature leaves out
    // the current, default and display values, so turning a knob does not by itself change the
    // revision.
    struct Descriptor
    {
        juce::var value;
        juce::String signature;
    };

    Descriptor describe (juce::AudioProcessorParameter& p, int index, const juce::String& id, te::AutomatableParameter& engineParam,
                         const juce::String& groupPath, bool audioUnit, const std::optional<te::Lv2Choices>& lv2Choices)
    {
        // An LV2 plug-in's named values are read from its own description, as UTF-8.
        const auto labelOf = [&] (juce::AudioProcessorParameter& parameter, float normalised, bool au)
        {
            return lv2Choices.has_value() ? lv2Choices->labelFor (normalised) : textOf (parameter, normalised, au);
        };

        const auto range = engineParam.getValueRange();

        // The plug-in's name comes first, then the engine's, then a numbered one, so the name is
        // not empty; index 4 gives Unnamed 5.
        auto name = p.getName (1024).trim();
        if (name.isEmpty())
            name = engineParam.getParameterName().trim();
        if (name.isEmpty())
            name = "Unnamed " + juce::String (index + 1);

        auto group = groupPath;
        // Without a group in the plug-in's tree, the engine's name may carry one: Reverb >> Mix
        // gives Reverb.
        if (group.isEmpty() && engineParam.getParameterName().contains (" >> "))
            group = engineParam.getParameterName().upToFirstOccurrenceOf (" >> ", false, false).trim();

        auto shortName = engineParam.getParameterShortName (64).trim();
        if (shortName.isEmpty() || shortName == name)
            shortName = p.getName (64).trim();
        if (shortName == name)
            shortName.clear();

        const bool boolean = p.isBoolean();
        const bool discrete = p.isDiscrete();
        // Boolean wins when a parameter is both, yet the choices below depend on discrete, so a
        // two-step discrete boolean still lists its choices.
        const auto kind = boolean ? "boolean" : (discrete ? "choice" : "continuous");
        const int steps = p.getNumSteps();

        // Clamped because the range conversion expects 0 to 1 and the plug-in may report a value
        // outside it.
        const auto normalised = juce::jlimit (0.0f, 1.0f, p.getValue());
        const auto current = (double) range.convertFrom0to1 (normalised);
        const auto defaultValue = (double) range.convertFrom0to1 (juce::jlimit (0.0f, 1.0f, p.getDefaultValue()));
        const auto min = (double) range.start;
        const auto max = (double) std::max (range.start, range.end);
        const auto unit = p.getLabel().trim();

        auto display = labelOf (p, normalised, audioUnit);
        if (display.isEmpty())
            display = fallbackText (boolean, normalised, current, unit);

        auto* d = new juce::DynamicObject();
        d->setProperty ("id", id);
        d->setProperty ("index", index);
        d->setProperty ("name", name);
        if (shortName.isNotEmpty())
            d->setProperty ("shortName", shortName);
        if (group.isNotEmpty())
            d->setProperty ("group", group);
        d->setProperty ("kind", kind);
        d->setProperty ("currentValue", current);
        d->setProperty ("normalizedValue", (double) normalised);
        d->setProperty ("displayValue", display);
        d->setProperty ("acceptsDisplayText", ! audioUnit);
        d->setProperty ("defaultValue", defaultValue);
        d->setProperty ("min", min);
        d->setProperty ("max", max);
        if (unit.isNotEmpty())
            d->setProperty ("unit", unit);
        if (discrete && steps > 1)
            d->setProperty ("stepCount", steps);
        d->setProperty ("automatable", true);

        const auto sep = juce::String::charToString (unitSeparator);
        auto signature = id + sep + juce::String (index) + sep + name + sep + shortName + sep + group + sep + kind + sep + unit + sep
                       + schema::formatSignatureNumber (min) + sep + schema::formatSignatureNumber (max) + sep
                       + juce::String (discrete ? steps : 0) + sep;

        // At least two steps are needed, or the division by steps - 1 would be by zero; above 256
        // the choices are omitted and stepCount alone tells the number. Five steps give 0, 0.25,
        // 0.5, 0.75 and 1.
        if (discrete && steps >= 2 && steps <= 256)
        {
            juce::Array<juce::var> choices;

            for (int k = 0; k < steps; ++k)
            {
                const auto stepNormalised = (float) k / (float) (steps - 1);
                const auto stepValue = (double) range.convertFrom0to1 (stepNormalised);

                auto label = labelOf (p, stepNormalised, audioUnit);
                if (label.isEmpty())
                    label = boolean ? juce::String (k == 0 ? "Off" : "On") : fallbackText (false, stepNormalised, stepValue, unit);

                auto* choice = new juce::DynamicObject();
                choice->setProperty ("label", label);
                choice->setProperty ("value", stepValue);
                choice->setProperty ("normalizedValue", (double) stepNormalised);
                choices.add (juce::var (choice));

                // Labels are part of the signature, so a plug-in that renames a choice gets a new
                // revision.
                signature << juce::String::charToString (recordSeparator) << label << "=" << schema::formatSignatureNumber ((double) stepNormalised);
            }

            d->setProperty ("choices", choices);
        }

        signature << juce::String::charToString (groupSeparator);
        return { juce::var (d), signature };
    }
} // namespace

juce::var InsertManager::getParameterSchema (const juce::String& insertId, const juce::String& query, const juce::StringArray& parameterIds,
                                             int offset, int limit, bool includePluginIdentity) const
{
    auto* external = dynamic_cast<te::ExternalPlugin*> (findInsert (insertId));
    auto* instance = external != nullptr ? external->getAudioPluginInstance() : nullptr;
    // Void for an unknown insert, one that is not an external plug-in, or one without a live
    // instance.
    if (instance == nullptr)
        return {};

    const auto description = instance->getPluginDescription();
    const bool audioUnit = isAudioUnitFormat (description.pluginFormatName);

    std::map<const juce::AudioProcessorParameter*, juce::String> groupPaths;
    collectGroupPaths (instance->getParameterTree(), {}, groupPaths);

    const auto tokens = schema::tokeniseQuery (query);
    offset = schema::clampOffset (offset);
    limit = schema::clampLimit (limit);

    // One lookup table for the whole walk: a search per parameter would make the walk
    // quadratic in the parameter count.
    std::unordered_map<juce::String, te::AutomatableParameter*> engineParams;
    for (auto* param : external->getAutomatableParameters())
        engineParams.emplace (param->paramID, param);

    std::string signature;   // grows by appending: a juce::String would copy it each time
    juce::Array<juce::var> kept;
    const auto& parameters = instance->getParameters();

    for (int i = 0; i < parameters.size(); ++i)
    {
        auto* p = parameters[i];
        if (p == nullptr || ! p->isAutomatable())
            continue;

        auto* withId = dynamic_cast<juce::AudioProcessorParameterWithID*> (p);
        // A parameter without an id of its own is known by its position in the full list, so the
        // fourth is 3. The id must equal the engine's paramID, or the parameter is left out below.
        const auto id = withId != nullptr ? withId->paramID : juce::String (i);

        if (! parameterIds.isEmpty() && ! parameterIds.contains (id))
            continue;

        const auto found = engineParams.find (id);
        if (found == engineParams.end())
            continue;

        auto* engineParam = found->second;

        const auto path = groupPaths.find (p);
        const auto lv2Choices = description.pluginFormatName == "LV2" && id.startsWith ("sym:")
                                  ? te::Lv2Choices::find (description.fileOrIdentifier, id.substring (4))
                                  : std::optional<te::Lv2Choices>();
        auto descriptor = describe (*p, i, id, *engineParam, path != groupPaths.end() ? path->second : juce::String(), audioUnit, lv2Choices);
        // Added before the query is tested, so searching and paging do not change the revision.
        // The id filter comes earlier, so a request for certain ids hashes just those parameters.
        signature += descriptor.signature.toStdString();

        if (tokens.isEmpty() || schema::descriptorMatches (json::toString (descriptor.value), tokens))
            kept.add (descriptor.value);
    }


    auto* page = new juce::DynamicObject();
    page->setProperty ("insertId", insertId);
    appendPluginIdentity (*page, description, includePluginIdentity);
    page->setProperty ("schemaRevision", services::Sha256::ofBytes (signature.data(), signature.size()));
    // Counts the matches before paging. With 230 matches, an offset of 200 and a limit of 100,
    // total is 230 and 30 parameters are shown; an offset past the end shows none.
    page->setProperty ("total", kept.size());
    page->setProperty ("offset", offset);
    page->setProperty ("limit", limit);

    juce::Array<juce::var> shown;
    for (int i = offset; i < kept.size() && shown.size() < limit; ++i)
        shown.add (kept.getReference (i));

    page->setProperty ("parameters", shown);
    return juce::var (page);
}

} // namespace ostrevane::inserts
