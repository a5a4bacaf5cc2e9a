// The block transform: the six operators, the round function F and the block
// encryption E and decryption D of a description. This is the reference
// evaluator, a direct walk of the description; faster paths are tested
// against it.
#pragma once

#include <cstdint>

#include "cipher_desc.h"

enum Opcode : int { OP_X = 0, OP_M = 1, OP_A = 2, OP_S = 3, OP_T = 4, OP_R = 5 };
inline constexpr char OPERATOR_LETTERS[] = "XMASTR";

// Operator `opcode` on a and b; P is the table that T reads.
inline std::uint32_t apply_op(int opcode, std::uint32_t a, std::uint32_t b, const std::uint32_t* P)
{
    const std::uint32_t n = b & 31u;
    switch (opcode) {
    case OP_X: return a ^ b;
    case OP_M: return a * b + 1u;
    case OP_A: return a + b;
    case OP_S: return a - b;
    case OP_T: return a ^ P[n];
    default:
        // Shifting right by 31 - n, not 32 - n: R is deliberately not a
        // rotation, and n = 0 needs no special case.
        return (a << n) | (a >> (31u - n));
    }
}

// F over a tree and an explicit table P (the derivation evaluates trees before
// the real P is drawn).
std::uint32_t eval_func(const FuncNode* node_list, int funcsize, const std::uint32_t* P,
                        std::uint32_t k, std::uint32_t d);

std::uint32_t F(const CipherDesc& desc, std::uint32_t k, std::uint32_t d);
void E(const CipherDesc& desc, std::uint32_t* block);
void D(const CipherDesc& desc, std::uint32_t* block);
