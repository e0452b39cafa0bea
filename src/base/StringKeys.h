#pragma once

#include <juce_core/juce_core.h>

#include <cstring>
#include <string_view>

/** Hash and equality for juce::String keys of hashed containers, over the strings' UTF-8
    bytes. juce::String's own hash and comparison walk code point by code point; these use
    the library's byte hash and vectorised compare, several times faster on long keys
    such as file paths. */
namespace ostrevane
{

struct Utf8KeyHash
{
    size_t operator() (const juce::String& s) const noexcept
    {
        return std::hash<std::string_view> {} (std::string_view (s.toRawUTF8()));
    }
};

struct Utf8KeyEqual
{
    bool operator() (const juce::String& a, const juce::String& b) const noexcept
    {
        return std::strcmp (a.toRawUTF8(), b.toRawUTF8()) == 0;
    }
};

} // namespace ostrevane
