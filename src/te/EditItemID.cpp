/*
 * Turns item and project ids into text and back, with zero standing for no id throughout. Both
 * kinds of text go through one strict parser, and whatever it refuses becomes an invalid id rather
 * than an error, so callers test isValid(). Item ids are decimal, project ids hex.
 */
#include "te/EditItemID.h"

#include "te/Identifiers.h"

#include <charconv>

namespace te
{

namespace
{
    template <typename Int>
    bool parseWhole (const juce::String& text, int base, Int& result)
    {
        const auto utf8 = text.trim().toStdString();

        // The empty test comes first because front() needs a character; from_chars would accept a
        // minus for a signed Int.
        if (utf8.empty() || utf8.front() == '+' || utf8.front() == '-')
            return false;

        const auto* end = utf8.data() + utf8.size();
        const auto [ptr, ec] = std::from_chars (utf8.data(), end, result, base);
        // from_chars stops at the first foreign character, so 12ab leaves ptr short of end; result
        // then already holds 12 and must be ignored.
        return ec == std::errc() && ptr == end;
    }
}

//==============================================================================
juce::String EditItemID::toString() const
{
    return juce::String (rawID);
}

EditItemID EditItemID::fromString (const juce::String& decimal)
{
    std::uint64_t raw = 0;
    return parseWhole (decimal, 10, raw) ? fromRawID (raw) : EditItemID();
}

EditItemID EditItemID::fromVar (const juce::var& v)
{
    if (v.isString())
        return fromString (v.toString());

    if (v.isInt() || v.isInt64())
    {
        const auto n = static_cast<juce::int64> (v);
        // Without the test, -1 would cast to the largest 64-bit id.
        return n > 0 ? fromRawID (static_cast<std::uint64_t> (n)) : EditItemID();
    }

    return {};
}

EditItemID EditItemID::fromID (const juce::ValueTree& itemState)
{
    return fromProperty (itemState, IDs::id);
}

EditItemID EditItemID::fromProperty (const juce::ValueTree& v, const juce::Identifier& property)
{
    if (const auto* value = v.getPropertyPointer (property))
        return fromVar (*value);

    return {};
}

void EditItemID::writeID (juce::ValueTree& itemState, juce::UndoManager* um) const
{
    itemState.setProperty (IDs::id, toString(), um);
}

//==============================================================================
ProjectItemID ProjectItemID::createNewID()
{
    auto& random = juce::Random::getSystemRandom();

    for (;;)
        if (const auto raw = static_cast<std::uint64_t> (random.nextInt64()); raw != 0)
            return fromRawID (raw);
}

juce::String ProjectItemID::toString() const
{
    return juce::String::toHexString (static_cast<juce::int64> (rawID)).paddedLeft ('0', 16);
}

ProjectItemID ProjectItemID::fromString (const juce::String& hex)
{
    std::uint64_t raw = 0;

    // The length test refuses 17 digits with leading zeros, which could still fit in 64 bits.
    if (hex.trim().length() > 16 || ! parseWhole (hex, 16, raw))
        return {};

    return fromRawID (raw);
}

} // namespace te
