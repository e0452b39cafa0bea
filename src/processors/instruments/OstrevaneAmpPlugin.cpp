#include "processors/instruments/OstrevaneAmpPlugin.h"

namespace ostrevane
{

OstrevaneGuitarAmp::~OstrevaneGuitarAmp() = default;
OstrevaneBassAmp::~OstrevaneBassAmp() = default;

} // namespace ostrevane
