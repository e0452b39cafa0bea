#pragma once

#include <juce_core/juce_core.h>

namespace ostrevane::inserts::schema
{

/** The query's tokens: split at space, tab, CR, LF, ",", "|" and "/" except inside a
    part in double or single quotes (the quotes stay in the token); trimmed, empty
    tokens dropped. */
juce::StringArray tokeniseQuery (const juce::String& query);

/** A number as a user reads it: six decimals, then trailing zeros and a trailing point
    removed; "0" for a value that is not finite. */
juce::String formatDisplayNumber (double value);

/** Exactly nine decimals (the schema signature's numbers). */
juce::String formatSignatureNumber (double value);

/** Offset below 1 becomes 0; limit below 1 becomes 100, above 500 becomes 500. */
int clampOffset (int offset);
int clampLimit (int limit);

/** The request's parameter ids: each converted to text and cut to 500 characters,
    empty and repeated ones skipped, at most 500 kept. */
juce::StringArray readParameterIds (const juce::var& ids);

/** Whether the descriptor's JSON text holds one of the tokens, ignoring case. */
bool descriptorMatches (const juce::String& descriptorJson, const juce::StringArray& tokens);

} // namespace ostrevane::inserts::schema
