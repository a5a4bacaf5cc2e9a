// What the assembler's units (x86_assembler.cpp, x86_assembler_512.cpp)
// share of the instruction encoding: register number bits, the prefixes'
// pp field, and where each vector operation's opcode lives.
#pragma once

#include <cstdint>

#include "x86_assembler.h"

namespace x86_encoding {

inline bool fits8(std::int64_t v)
{
    return v >= -128 && v <= 127;
}

inline int low3(int reg)
{
    return reg & 7;
}

// Bit 3 of a register number (0 for none).
inline int high(int reg)
{
    return reg >= 0 ? (reg >> 3) & 1 : 0;
}

// Bit 4, which only the AVX-512 forms' registers 16 to 31 have.
inline int top(int reg)
{
    return reg >= 0 ? (reg >> 4) & 1 : 0;
}

// The opcode map (1 = 0F, 2 = 0F38) and the opcode byte of a vector
// operation, the same in its VEX.66 and EVEX.66 forms; quad: the EVEX form
// sets W (it works on quadwords).
struct VecCode {
    int map;
    int opcode;
    bool quad;
};

inline VecCode vec_code(VecOp op)
{
    switch (op) {
    case VEC_XOR: return {1, 0xEF, false};
    case VEC_ADD: return {1, 0xFE, false};
    case VEC_SUB: return {1, 0xFA, false};
    case VEC_OR: return {1, 0xEB, false};
    case VEC_AND: return {1, 0xDB, false};
    case VEC_MUL: return {2, 0x40, false};
    case VEC_SHL_VAR: return {2, 0x47, false};
    case VEC_SHR_VAR: return {2, 0x45, false};
    case VEC_PERM: return {2, 0x36, false};
    case VEC_UNPACK_LO32: return {1, 0x62, false};
    case VEC_UNPACK_HI32: return {1, 0x6A, false};
    case VEC_UNPACK_LO64: return {1, 0x6C, true};
    case VEC_UNPACK_HI64: return {1, 0x6D, true};
    case VEC_ANDN: return {1, 0xDF, false};
    }
    return {1, 0xEF, false};
}

inline constexpr int PP_66 = 1;
inline constexpr int PP_F3 = 2;
inline constexpr int PP_F2 = 3;

}  // namespace x86_encoding
