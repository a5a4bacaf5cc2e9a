// What the assembler's units (x86_assembler.cpp, x86_assembler_512.cpp)
// share of the instruction encoding: register number bits and the
// prefixes' pp field.
#pragma once

#include <cstdint>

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

inline constexpr int PP_66 = 1;
inline constexpr int PP_F3 = 2;
inline constexpr int PP_F2 = 3;

}  // namespace x86_encoding
