/*
 * Converts loosely typed values to fixed types without ever failing. Each conversion first asks
 * isScalar(), so objects, arrays and void give zero, false or empty text instead of the
 * framework's own result. Both integer readers share clampedInteger(), which limits the value to
 * the target's range.
 */
#include "base/ValueReading.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace ostrevane::json
{

bool isObject (const juce::var& value) noexcept
{
    return ! value.isArray() && value.getDynamicObject() != nullptr;
}

bool isScalar (const juce::var& value) noexcept
{
    return value.isString() || value.isInt() || value.isInt64() || value.isDouble() || value.isBool();
}

juce::String textOf (const juce::var& value)
{
    return isScalar (value) ? value.toString() : juce::String();
}

bool boolOf (const juce::var& value)
{
    return isScalar (value) && static_cast<bool> (value);
}

namespace
{
    template <typename Int>
    Int clampedInteger (const juce::var& value)
    {
        if (! isScalar (value))
            return 0;

        // A double beyond the type's range would be undefined to convert as it is.
        if (value.isDouble() || value.isString())
        {
            const auto number = static_cast<double> (value);

            if (std::isnan (number))
                return 0;

            // Compared as doubles before any cast. The largest 64-bit integer rounds up to 2^63 as
            // a double, so >= in the upper test also stops 2^63 itself, which would not fit.
            if (number <= (double) std::numeric_limits<Int>::min())
                return std::numeric_limits<Int>::min();

            if (number >= (double) std::numeric_limits<Int>::max())
                return std::numeric_limits<Int>::max();

            // A text within range goes on to the integer parse below, since a double would lose
            // digits: "9007199254740993" would come back ending in 992.
            if (value.isDouble())
                return static_cast<Int> (number);
        }

        if constexpr (sizeof (Int) == sizeof (int))
        {
            // A plain cast would keep only the low 32 bits: 4294967297 would read as 1, where the
            // clamp gives 2147483647.
            if (value.isInt64())
                return static_cast<Int> (std::clamp<std::int64_t> (static_cast<std::int64_t> (static_cast<juce::int64> (value)),
                                                                    std::numeric_limits<int>::min(),
                                                                    std::numeric_limits<int>::max()));
            return static_cast<int> (value);
        }
        else
        {
            return static_cast<std::int64_t> (static_cast<juce::int64> (value));
        }
    }
} // namespace

int intOf (const juce::var& value)                { return clampedInteger<int> (value); }
std::int64_t int64Of (const juce::var& value)     { return clampedInteger<std::int64_t> (value); }

double doubleOf (const juce::var& value)
{
    return isScalar (value) ? static_cast<double> (value) : 0.0;
}

const juce::var& memberOf (const juce::var& value, const juce::Identifier& name)
{
    // Static, so the returned reference stays valid after the call. A found member is instead a
    // reference into the object and lasts only while the object keeps it.
    static const juce::var none;

    if (! isObject (value))
        return none;

    if (auto* object = value.getDynamicObject())
        if (auto* member = object->getProperties().getVarPointer (name))
            return *member;

    return none;
}

} // namespace ostrevane::json
