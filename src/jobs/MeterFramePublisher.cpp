/*
 * Rounds incoming meter levels, decides whether the frame is worth sending, and returns it inline
 * or as a reference to stored text. The rounded frame is turned into text once for comparison with
 * the last one sent, then again after the sequence number is added, to measure its size. Only the
 * stored text and its flag are shared between threads and guarded by the lock; the comparison
 * state belongs to the publishing thread.
 */
#include "jobs/MeterFramePublisher.h"

#include "base/JsonWriter.h"

#include <cmath>

namespace ostrevane::jobs
{

namespace
{
    const juce::Identifier levelKeys[] { "peakL", "peakR", "rmsL", "rmsR" };

    std::string oneLineText (const juce::var& value)
    {
        return json::toStdString (value, json::Layout::singleLine);
    }
}

double MeterFramePublisher::roundLevel (const juce::var& level)
{
    if (! (level.isDouble() || level.isInt() || level.isInt64() || level.isBool()))
        return 0.0;

    const auto x = static_cast<double> (level);

    if (! (x > 0.0))   // also NaN
        return 0.0;

    if (x >= 1.0)
        return 1.0;

    // Finds the decimal exponent so that scaling leaves four digits before the point: 0.0123456
    // has exponent -2 and scale 100000, so 1234.56 rounds to 1235 and returns 0.01235.
    const auto e = static_cast<int> (std::floor (std::log10 (x)));
    const auto scale = std::pow (10.0, 3 - e);
    return std::round (x * scale) / scale;
}

MeterFramePublisher::Quantised MeterFramePublisher::quantiseFrame (const juce::var& levels)
{
    auto* source = levels.getDynamicObject();

    // A value that is not an object passes through unchanged and counts as silent, so repeats of
    // it are held back too.
    if (source == nullptr)
        return { levels, true };

    bool silent = true;
    auto* frame = new juce::DynamicObject();
    juce::var result (frame);

    for (auto& property : source->getProperties())
    {
        auto* tracks = property.name == juce::Identifier ("tracks") ? property.value.getArray() : nullptr;

        if (tracks == nullptr)
        {
            frame->setProperty (property.name, property.value);
            continue;
        }

        juce::Array<juce::var> rounded;
        rounded.ensureStorageAllocated (tracks->size());

        for (auto& element : *tracks)
        {
            auto* entry = element.getDynamicObject();

            if (entry == nullptr)
            {
                rounded.add (element);
                continue;
            }

            // Dynamic objects are shared by reference, so rounding goes into a new one and the
            // caller's levels stay as they were.
            auto* copy = new juce::DynamicObject();

            for (auto& field : entry->getProperties())
            {
                bool isLevel = false;
                for (auto& key : levelKeys)
                    isLevel = isLevel || field.name == key;

                if (! isLevel)
                {
                    copy->setProperty (field.name, field.value);
                    continue;
                }

                const auto value = roundLevel (field.value);
                silent = silent && value == 0.0;
                copy->setProperty (field.name, value);
            }

            rounded.add (juce::var (copy));
        }

        frame->setProperty (property.name, rounded);
    }

    return { result, silent };
}

std::optional<juce::var> MeterFramePublisher::publish (const juce::var& levels)
{
    auto [rounded, silent] = quantiseFrame (levels);
    auto text = oneLineText (rounded);

    // The compared text has no sequence number yet; with one, no two frames would match. Other
    // fields are part of it, so a change in them sends even a silent frame.
    if (silent && hasLast && text == lastText)
    {
        // Repeats 1 to 30 return here and leave the served text alone; the 31st falls through and
        // restarts the count.
        if (++repeats <= heldSilentRepeats)
            return std::nullopt;
    }

    lastText = std::move (text);
    hasLast = true;
    repeats = 0;
    ++sequence;

    if (auto* object = rounded.getDynamicObject())
        object->setProperty ("seq", sequence);

    auto full = oneLineText (rounded);
    const auto size = static_cast<juce::int64> (full.size());

    if (size > inlineLimit)
    {
        {
            const std::lock_guard guard (lock);
            latestText = std::move (full);
            hasLatest = true;
        }

        auto* reference = new juce::DynamicObject();
        reference->setProperty ("resourcePath", latestResourcePath);
        reference->setProperty ("byteSize", size);
        reference->setProperty ("sequence", sequence);
        return juce::var (reference);
    }

    {
        const std::lock_guard guard (lock);
        // Dropping the old text keeps readLatest() from serving an oversized frame after a newer
        // one went inline.
        latestText.clear();
        hasLatest = false;
    }

    return rounded;
}

void MeterFramePublisher::reset()
{
    lastText.clear();
    hasLast = false;
    repeats = 0;

    const std::lock_guard guard (lock);
    latestText.clear();
    hasLatest = false;
}

std::optional<std::string> MeterFramePublisher::readLatest() const
{
    const std::lock_guard guard (lock);

    if (! hasLatest)
        return std::nullopt;

    return latestText;
}

} // namespace ostrevane::jobs
