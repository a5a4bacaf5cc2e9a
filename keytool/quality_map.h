// The diffusion map of a measurement of the quality test; the one piece of
// the drawing that knows how the test keeps its figures.
#pragma once

#include "diffusion_map.h"
#include "key_quality.h"

DiffusionMap diffusion_map(const KeyQuality& quality);
