#pragma once

// Every class of the built-in processor type table.
#include "processors/LoudnessTapPlugin.h"
#include "processors/OstrevanePlugin.h"
#include "processors/UnavailableInsertPlugin.h"
#include "processors/effects/DelayAndLimiter.h"
#include "processors/effects/GateAndExpander.h"
#include "processors/effects/LfoEffects.h"
#include "processors/effects/ModulationEffects.h"
#include "processors/effects/OstrevaneCompressor.h"
#include "processors/effects/OstrevaneDeEsser.h"
#include "processors/effects/OstrevaneEQ.h"
#include "processors/effects/OstrevaneReverb.h"
#include "processors/effects/SaturationEffects.h"
#include "processors/effects/StereoEffects.h"
#include "processors/fxdesigner/OstrevaneFxDesigner.h"
#include "processors/instruments/BuiltInInstruments.h"
#include "processors/instruments/OstrevaneAmpPlugin.h"
