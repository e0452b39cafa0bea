/*
 * Flattens the families' row tables into one index by name and answers from it which row and
 * family a method has, whether a family takes it and which traits hold. The index keeps pointers
 * into the tables commandChain() returns, so those must not move or change once the first lookup
 * has built it. Prefixes are not indexed: they are matched by scanning a family's list.
 */
#include "bridge/MethodRegistry.h"

#include "bridge/BridgeMessages.h"

#include <unordered_map>

namespace ostrevane::bridge
{

namespace
{
    struct Entry
    {
        const MethodRow* row;
        const CommandFamilyTable* family;
    };

    using Index = std::unordered_map<juce::String, Entry>;

    Index buildIndex()
    {
        Index index;

        for (const auto* family : commandChain())
            for (const auto& part : family->parts)
                for (const auto& row : part)
                {
                    // emplace() keeps the row already there, so where jassert is compiled out the
                    // family earlier in the chain wins a duplicate name.
                    [[maybe_unused]] const auto added = index.emplace (juce::String (row.name), Entry { &row, family }).second;
                    jassert (added);   // no two rows may share a name
                }

        return index;
    }

    const Entry* findEntry (const juce::String& method)
    {
        // A function-local static is initialised once even when several threads make the first
        // lookup together.
        static const Index index = buildIndex();

        const auto found = index.find (method);
        return found != index.end() ? &found->second : nullptr;
    }

    const VerbPrefix* prefixTaking (const CommandFamilyTable& family, const juce::String& method)
    {
        for (const auto& prefix : family.prefixes)
            if (method.startsWith (prefix.text))
                return &prefix;

        return nullptr;
    }
} // namespace

const MethodRow* findMethodRow (const juce::String& method)
{
    const auto* entry = findEntry (method);
    return entry != nullptr ? entry->row : nullptr;
}

const CommandFamilyTable* findFamilyOfMethod (const juce::String& method)
{
    const auto* entry = findEntry (method);
    return entry != nullptr ? entry->family : nullptr;
}

const MethodRow* findMethodRowIn (const CommandFamilyTable& family, const juce::String& method)
{
    const auto* entry = findEntry (method);
    return entry != nullptr && entry->family == &family ? entry->row : nullptr;
}

bool familyTakes (const CommandFamilyTable& family, const juce::String& method)
{
    // With prefixes the rows are not consulted at all, so a row named outside its family's
    // prefixes is not taken here.
    if (! family.prefixes.empty())
        return prefixTaking (family, method) != nullptr;

    const auto* entry = findEntry (method);
    return entry != nullptr && entry->family == &family && entry->row->reachesChain();
}

Traits traitsOfMethod (const juce::String& method)
{
    if (const auto* row = findMethodRow (method))
        return row->traits;

    // Where prefixes of two families both match, the family earlier in the chain decides.
    for (const auto* family : commandChain())
        if (const auto* prefix = prefixTaking (*family, method))
            return prefix->unknownVerbs;

    return 0;
}

bool isAcceptableRequestSize (const juce::String& requestText)
{
    return isAcceptableRequestSize (requestText, [] (const juce::String& method)
    {
        // A name without a row answers false, like a row that lacks largeRequest.
        const auto* row = findMethodRow (method);
        return row != nullptr && row->has (largeRequest);
    });
}

void forEachMethodRow (const std::function<void (const CommandFamilyTable&, const MethodRow&)>& visit)
{
    for (const auto* family : commandChain())
        for (const auto& part : family->parts)
            for (const auto& row : part)
                visit (*family, row);
}

} // namespace ostrevane::bridge
