// AVX2 instructions for one operation of the program on eight blocks at
// once, one block per lane of a 256-bit register: d = a op b, as in
// scalar_select.h.
#pragma once

#include "codegen_types.h"

// Without `bases` the operations read their constants by rip and the copy of
// P at the stack pointer. With them they read, in shorter forms (no 4-byte
// displacement, no SIB byte): the copy of P and the frame through
// VECTOR_FRAME, 31 and -1 through VECTOR_FIXED, and each operation's own
// constant through VECTOR_WINDOW, which select_avx2 moves along the data as
// the constants come, in the order of the data (set_vector_bases).
struct VectorBases {
    int window = -1;  // the data offset that VECTOR_WINDOW points at, -1 before the first constant
    int tables = -1;  // the same of VECTOR_TABLES (the AVX-512 code's tables)
};

void select_avx2(Assembler& as, const VInstr& in, Ymm d, Ymm a, Ymm b, VectorBases* bases = nullptr);

// The data at offset `offset` through a window register `base` that points
// at data offset `window` (-1: not yet set), which moves first when the
// offset lies outside the displacements from low to high that the reading
// form takes in one byte: so that it comes first in the window, ahead of
// what follows in the data.
Mem window_at(Assembler& as, Gpr64 base, int& window, int offset, int low, int high);

// Points VECTOR_FRAME and VECTOR_FIXED where VectorBases reads them, after
// the prologue has made the frame; VECTOR_WINDOW follows at the first
// constant.
void set_vector_bases(Assembler& as);

// Where a frame offset lies through VECTOR_FRAME.
inline Mem frame_based(int offset)
{
    return at(VECTOR_FRAME, offset - VECTOR_FRAME_BIAS);
}

// The blocks' words between the layouts: row j of the result is word j of
// each of the eight rows (8 words each). Results 0 to n - 1 go to out[j] in
// that order, each xored with xor_with[j] first where xor_with is given.
// Takes ymm0 to ymm14, so no value may live in a register.
void transpose_rows(Assembler& as, const Mem (&rows)[8], int n, const Mem* out, const Mem* xor_with);
