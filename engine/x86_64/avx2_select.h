// AVX2 instructions for one operation of the program on eight blocks at
// once, one block per lane of a 256-bit register: d = a op b, as in
// scalar_select.h.
#pragma once

#include "codegen_types.h"

void select_avx2(Assembler& as, const VInstr& in, Ymm d, Ymm a, Ymm b);

// The blocks' words between the layouts: row j of the result is word j of
// each of the eight rows (8 words each). Results 0 to n - 1 go to out[j] in
// that order, each xored with xor_with[j] first where xor_with is given.
// Takes ymm0 to ymm14, so no value may live in a register.
void transpose_rows(Assembler& as, const Mem (&rows)[8], int n, const Mem* out, const Mem* xor_with);
