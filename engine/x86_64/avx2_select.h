// AVX2 instructions for one operation of the program on eight blocks at
// once, one block per lane of a 256-bit register: d = a op b, as in
// scalar_select.h.
#pragma once

#include "codegen_types.h"

void select_avx2(Assembler& as, const VInstr& in, Ymm d, Ymm a, Ymm b);
