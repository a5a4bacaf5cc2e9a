// What the parts of the x86-64 generator share: the program's operations as
// the generator takes them, the data in front of the code, and the scratch
// registers that no value of the program is given.
#pragma once

#include <climits>
#include <cstdint>

#include "engine/block_program.h"
#include "x86_assembler.h"

inline constexpr int NEVER = INT_MAX;

// Copies of the program side by side: blocks interleaved in the scalar
// decryption, vectors of 8 blocks in the AVX2 code.
inline constexpr int MAX_COPIES = 4;

// A value is one register of the program in one copy: value reg * copies + c.
inline constexpr int MAX_VALUES = MAX_PROGRAM_REGS * MAX_COPIES;

// The data in front of the code: P, the word 31 for the vector R, and one
// word for the immediate of every operation of the program (the vector code
// broadcasts them from there).
inline constexpr int DATA_P = 0;
inline constexpr int DATA_31 = 128;
inline constexpr int DATA_IMM = 132;

// One operation of the program for one copy.
struct VInstr {
    std::uint8_t op;
    int dst, a, b;  // values
    std::uint32_t imm;
    int source;                  // the program operation it came from, for its data word
    int next_a, next_b, next_d;  // where a, b and the result are read next
};

inline constexpr Gpr32 SCRATCH0 = EAX;
inline constexpr Gpr32 SCRATCH1 = ECX;
inline constexpr Ymm VSCRATCH[4] = {{12}, {13}, {14}, {15}};
