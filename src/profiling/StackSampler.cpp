#include "profiling/StackSampler.h"

namespace ostrevane::stacksampler
{

std::shared_ptr<StackSampler> StackSampler::startForCurrentThread (const Config& config)
{
    return std::shared_ptr<StackSampler> (new StackSampler (config));
}

bool StackSampler::stop (int /*waitMs*/)
{
    return true;
}

juce::var StackSampler::getResults() const
{
    auto* result = new juce::DynamicObject();
    result->setProperty ("target", false);
    result->setProperty ("samples", juce::Array<juce::var>());
    return juce::var (result);
}

double readStackSampleThresholdMs()
{
    const auto text = juce::SystemStats::getEnvironmentVariable ("OSTREVANE_STACK_SAMPLE_THRESHOLD_MS", {}).trim();

    if (text.isNotEmpty() && text.containsOnly ("0123456789."))
        return juce::jmax (text.getDoubleValue(), 50.0);

    return 2000.0;
}

} // namespace ostrevane::stacksampler
