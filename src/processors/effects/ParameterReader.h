#pragma once

#include "te/AutomatableParameter.h"
#include "te/plugins/Plugin.h"

#include <array>
#include <cstddef>

namespace ostrevane::processors
{

/** A processor's parameters found once by id, read by position: a read on the audio
    thread is the parameter's current value (what getParameterValue gives) without the
    search by name, which cost the dynamics processors, the delay and the reverb more than
    some of their arithmetic. The parameters belong to the processor and live as long as
    it does; build the reader after they are declared. */
template <size_t N>
class ParameterReader
{
public:
    ParameterReader() = default;

    ParameterReader (const te::Plugin& plugin, const std::array<const char*, N>& ids)
    {
        for (size_t i = 0; i < N; ++i)
        {
            parameters[i] = plugin.getAutomatableParameterByID (ids[i]).get();
            jassert (parameters[i] != nullptr);
        }
    }

    /** The current value of the i-th parameter of the list (0 for an unknown id). */
    float operator[] (size_t i) const noexcept
    {
        return parameters[i] != nullptr ? parameters[i]->getCurrentValue() : 0.0f;
    }

private:
    std::array<const te::AutomatableParameter*, N> parameters {};
};

} // namespace ostrevane::processors
