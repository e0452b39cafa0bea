#include "pluginscan/KnownListLoading.h"

#include <unordered_map>

namespace ostrevane::pluginscan
{

namespace
{
    // KnownPluginList has no way to take a whole list at once, and every public way in
    // goes through its quadratic addType. Its members are reached here through the one
    // standard route that names private members (an explicit instantiation may take
    // their addresses); a JUCE whose members are named or typed differently stops the
    // build here instead of misbehaving.
    template <typename Tag, typename Tag::Type member>
    struct MemberAccess
    {
        friend typename Tag::Type memberOf (Tag) { return member; }
    };

    struct TypesTag      { using Type = juce::Array<juce::PluginDescription> juce::KnownPluginList::*; friend Type memberOf (TypesTag); };
    struct BlacklistTag  { using Type = juce::StringArray juce::KnownPluginList::*;                    friend Type memberOf (BlacklistTag); };
    struct TypesLockTag  { using Type = juce::CriticalSection juce::KnownPluginList::*;                friend Type memberOf (TypesLockTag); };

    template struct MemberAccess<TypesTag, &juce::KnownPluginList::types>;
    template struct MemberAccess<BlacklistTag, &juce::KnownPluginList::blacklist>;
    template struct MemberAccess<TypesLockTag, &juce::KnownPluginList::typesArrayLock>;

    /** What PluginDescription::isDuplicateOf compares. */
    struct DuplicateKey
    {
        juce::String file;
        int deprecatedUid = 0, uniqueId = 0;

        bool operator== (const DuplicateKey& o) const noexcept
        {
            return deprecatedUid == o.deprecatedUid && uniqueId == o.uniqueId && file == o.file;
        }
    };

    struct DuplicateKeyHash
    {
        size_t operator() (const DuplicateKey& k) const noexcept
        {
            auto h = (size_t) k.file.hashCode64();
            h ^= (size_t) (juce::uint32) k.deprecatedUid + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
            h ^= (size_t) (juce::uint32) k.uniqueId + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
            return h;
        }
    };
} // namespace

KnownListContents readKnownListXml (const juce::XmlElement& xml)
{
    KnownListContents contents;

    if (! xml.hasTagName ("KNOWNPLUGINS"))
        return contents;

    // In order of first appearance; reversed at the end, as each new type goes in front.
    std::vector<juce::PluginDescription> firstSeen;
    std::unordered_map<DuplicateKey, size_t, DuplicateKeyHash> index;
    const auto count = (size_t) xml.getNumChildElements();
    firstSeen.reserve (count);
    index.reserve (count);

    for (auto* e : xml.getChildIterator())
    {
        juce::PluginDescription info;

        if (e->hasTagName ("BLACKLISTED"))
            contents.blacklist.add (e->getStringAttribute ("id"));
        else if (info.loadFromXml (*e))
        {
            auto [it, inserted] = index.try_emplace ({ info.fileOrIdentifier, info.deprecatedUid, info.uniqueId }, firstSeen.size());

            if (inserted)
                firstSeen.push_back (std::move (info));
            else
                firstSeen[it->second] = std::move (info);
        }
    }

    contents.types.ensureStorageAllocated ((int) firstSeen.size());
    for (auto it = firstSeen.rbegin(); it != firstSeen.rend(); ++it)
        contents.types.add (std::move (*it));

    return contents;
}

void replaceKnownListContents (juce::KnownPluginList& list, KnownListContents contents)
{
    {
        const juce::ScopedLock sl (list.*memberOf (TypesLockTag{}));
        (list.*memberOf (TypesTag{})).swapWith (contents.types);
        (list.*memberOf (BlacklistTag{})).swapWith (contents.blacklist);
    }

    list.sendChangeMessage();
}

} // namespace ostrevane::pluginscan
