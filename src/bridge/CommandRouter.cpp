/*
 * Turns a command into its answer by walking the family chain until one family replies. Both
 * dispatch functions share answerOf() and differ in whether the family must first take the method.
 * Long commands are looked up separately, by row and parameters, without running anything.
 */
#include "bridge/CommandRouter.h"
#include "base/ValueReading.h"

#include <optional>

namespace ostrevane::bridge
{

namespace
{
    // An empty optional passes the method on. A void or false value inside it is still an answer
    // and ends the walk.
    std::optional<juce::var> answerOf (const CommandFamilyTable& family, CommandServices& services, const CommandCall& call)
    {
        // A row without a handler counts as no row, so the fallback may still answer.
        if (const auto* row = findMethodRowIn (family, call.method); row != nullptr && row->handler != nullptr)
            return row->handler (services, call);

        if (family.fallback != nullptr)
            return family.fallback (services, call);

        if (family.continuesWhenUnanswered)
            return std::nullopt;

        return juce::var (unknownMethodText (family.family, call.method));
    }
} // namespace

juce::var dispatchThroughChain (CommandServices& services, const CommandCall& call)
{
    for (const auto* family : commandChain())
        if (familyTakes (*family, call.method))
            if (auto answer = answerOf (*family, services, call))
                return *answer;

    return juce::var (unknownMethodText (CommandFamily::unknown, call.method));
}

juce::var dispatchWithinFamily (const CommandFamilyTable& family, CommandServices& services, const CommandCall& call)
{
    if (auto answer = answerOf (family, services, call))
        return *answer;

    return juce::var (unknownMethodText (family.family, call.method));
}

const MethodRow* findLongCommandRow (const juce::String& method, const juce::var& params)
{
    const auto* row = findMethodRow (method);

    if (row == nullptr || ! row->isLongCommand())
        return nullptr;

    // Such a row is long only on request: {"includeExternalState": false}, or params that are no
    // object, give null.
    if (row->has (longWithExternalState) && ! (json::isObject (params) && json::boolOf (params["includeExternalState"])))
        return nullptr;

    return row;
}

} // namespace ostrevane::bridge
