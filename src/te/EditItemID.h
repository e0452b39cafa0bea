#pragma once

#include <juce_data_structures/juce_data_structures.h>
#include <cstdint>
#include <functional>

namespace te
{

/** The identity of a track, clip or plug-in within one Edit.

    Stored in the item's state as property `id`, in decimal. Zero means "no item".
    The Edit hands out new ids; copies of an Edit's state keep theirs.
*/
class EditItemID
{
public:
    constexpr EditItemID() noexcept = default;

    static constexpr EditItemID fromRawID (std::uint64_t raw) noexcept   { EditItemID i; i.rawID = raw; return i; }
    constexpr std::uint64_t getRawID() const noexcept                    { return rawID; }
    constexpr bool isValid() const noexcept                              { return rawID != 0; }

    /** Decimal digits; "0" for an invalid id. */
    juce::String toString() const;

    /** Parses decimal text (or takes a whole number); anything else, negative or
        out of range gives an invalid id. */
    static EditItemID fromString (const juce::String& decimal);
    static EditItemID fromVar (const juce::var&);

    /** The `id` property of an item's state. */
    static EditItemID fromID (const juce::ValueTree& itemState);
    void writeID (juce::ValueTree& itemState, juce::UndoManager*) const;

    /** Reads another property that holds an item id (e.g. `gatedInputTrack`). */
    static EditItemID fromProperty (const juce::ValueTree&, const juce::Identifier&);

    constexpr auto operator<=> (const EditItemID&) const noexcept = default;

private:
    std::uint64_t rawID = 0;
};

//==============================================================================
/** The identity of an Edit in the program's project: a random 64-bit number, written
    as 16 lower-case hex digits. The number and the text are two forms of the same id. */
class ProjectItemID
{
public:
    constexpr ProjectItemID() noexcept = default;

    /** A new random, valid id from the system random generator. */
    static ProjectItemID createNewID();

    static constexpr ProjectItemID fromRawID (std::uint64_t raw) noexcept  { ProjectItemID i; i.rawID = raw; return i; }
    constexpr std::uint64_t getRawID() const noexcept                      { return rawID; }
    constexpr bool isValid() const noexcept                                { return rawID != 0; }

    /** Exactly 16 lower-case hex digits, zero-padded. */
    juce::String toString() const;

    /** Parses 1 to 16 hex digits (either case); anything else gives an invalid id. */
    static ProjectItemID fromString (const juce::String& hex);

    constexpr auto operator<=> (const ProjectItemID&) const noexcept = default;

private:
    std::uint64_t rawID = 0;
};

} // namespace te

template <>
struct std::hash<te::EditItemID>
{
    std::size_t operator() (te::EditItemID i) const noexcept   { return std::hash<std::uint64_t>() (i.getRawID()); }
};

template <>
struct std::hash<te::ProjectItemID>
{
    std::size_t operator() (te::ProjectItemID i) const noexcept  { return std::hash<std::uint64_t>() (i.getRawID()); }
};
