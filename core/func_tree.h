// The round function's tree: its nodes, the six operators and the walk that
// evaluates it. The derivation evaluates trees to test them before the real
// P is drawn, and the block transform evaluates the description's tree.
#pragma once

#include <cstdint>

// The operators, each the place of its letter in OPERATOR_LETTERS. Every
// switch over them names each one and has no default, so that the compiler
// finds every place that a new operator must be handled.
enum Opcode : std::int32_t { OP_X, OP_M, OP_A, OP_S, OP_T, OP_R };
inline constexpr int OPERATOR_COUNT = OP_R + 1;
inline constexpr char OPERATOR_LETTERS[] = "XMASTR";
static_assert(sizeof OPERATOR_LETTERS == OPERATOR_COUNT + 1, "one letter per operator");

struct FuncNode {
    Opcode opcode;
    std::int32_t leaf;  // 1: the data word d; 0: the round key k
};

// R(a, b) with its count n = b & 31 already taken, for words and for vectors
// of words alike. Shifting right by 31 - n, not 32 - n: R is deliberately not
// a rotation, and n = 0 needs no special case.
template <typename Word, typename Count>
constexpr Word r_shift(Word a, Count n)
{
    return (a << n) | (a >> (31u - n));
}

// Operator `opcode` on a and b; P is the table that T reads.
inline std::uint32_t apply_op(Opcode opcode, std::uint32_t a, std::uint32_t b, const std::uint32_t* P)
{
    const std::uint32_t n = b & 31u;
    switch (opcode) {
    case OP_X: return a ^ b;
    case OP_M: return a * b + 1u;
    case OP_A: return a + b;
    case OP_S: return a - b;
    case OP_T: return a ^ P[n];
    case OP_R: return r_shift(a, n);
    }
    __builtin_unreachable();  // an Opcode holds one of the operators
}

// F over a tree of funcsize nodes and an explicit table P: k ^ the tree's
// value for the round key k and the data word d.
std::uint32_t eval_func(const FuncNode* node_list, int funcsize, const std::uint32_t* P,
                        std::uint32_t k, std::uint32_t d);
