// The drawing of a key's cipher as one SVG document, readable at 100 %: the
// shape line, one pass with every step, the tree of F and the diffusion map
// with the verdict. The document uses no script, no style sheet and nothing
// outside itself, and the same cipher and map always give the same bytes.
#pragma once

#include <string>

#include "core/cipher_desc.h"
#include "diffusion_map.h"

std::string cipher_svg(const CipherDesc& desc, const DiffusionMap& map);
