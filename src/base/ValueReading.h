#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>

/** Reads one value of an outside document (a request's params, a session document, a
    sidecar, a settings file) as the type its reader expects, by one rule for every
    reader: a text reads as itself, a number as its decimal text and a bool as "1" or
    "0"; a text read as a number is parsed, a bool reads as 1 or 0; anything else (an
    object, an array, null, a missing key) reads as 0, false or the empty text.

    The framework's own conversions differ for objects and arrays: their text is
    "Object 0x<address>" or "[Array]" and an object reads as true. Neither may reach a
    name, an id, an answer or a log line, so outside values are read through these
    functions rather than with juce::var's conversions. */
namespace ostrevane::json
{

/** Whether the value is an object with members: juce::var::isObject() is also true for
    an array, whose getDynamicObject() is null. */
bool isObject (const juce::var& value) noexcept;

/** Whether the value is a text, a number or a bool: the kinds that convert. */
bool isScalar (const juce::var& value) noexcept;

juce::String textOf (const juce::var& value);
bool boolOf (const juce::var& value);

/** A number beyond int's range is clamped to it; NaN reads as 0. */
int intOf (const juce::var& value);
std::int64_t int64Of (const juce::var& value);
double doubleOf (const juce::var& value);

/** The member of an object by name, void when value is not an object (an array is
    not one) or has no such member. */
const juce::var& memberOf (const juce::var& value, const juce::Identifier& name);

} // namespace ostrevane::json
