// AVX-512 instructions for one operation of the program on sixteen blocks
// at once, one block per lane of a 512-bit register: d = a op b, as in
// avx2_select.h. The operations read their constants as one word broadcast
// to every lane, through the base registers of VectorBases, and P from
// P_LOW and P_HIGH.
#pragma once

#include "avx2_select.h"
#include "codegen_types.h"

// With double_shifts, R takes VBMI2's vpshldvd.
void select_avx512(Assembler& as, const VInstr& in, Zmm d, Zmm a, Zmm b, VectorBases& bases, bool double_shifts);

// Eight words of sixteen blocks, block i's at blocks[i], into the layout of
// the lanes: out[j] gets word j of each block, block i in lane i, for j = 0
// to n - 1 (each block is read for all eight words). Takes zmm0 to zmm24,
// so no value may live in a register.
void transpose_blocks_512(Assembler& as, const Mem (&blocks)[16], int n, const Mem* out);
