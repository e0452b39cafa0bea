#pragma once

#include "processors/instruments/OstrevaneInstrumentPlugin.h"
#include "processors/instruments/OstrevaneDrumMachine.h"
#include "processors/instruments/OstrevaneDrumSampler.h"
#include "processors/instruments/OstrevaneSampler.h"
#include "processors/instruments/OstrevaneSynth.h"
