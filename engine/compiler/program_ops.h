// The operations of a block program and the facts about each that every
// part of the engine asks, whatever the code that runs them. The facts of a
// target's own (which operand its code can read from memory, how long an
// operation takes) are the target's.
#pragma once

#include <cstdint>

// Operations of a program. Register forms read registers a and b; immediate
// forms take their right (or, where named, left) operand from imm. Every
// form computes exactly the operator of the block transform it stands for.
// Every switch over them names each one and has no default.
enum ProgOp : std::uint8_t {
    PROG_X,     // dst = a ^ b
    PROG_M,     // dst = a * b + 1
    PROG_A,     // dst = a + b
    PROG_S,     // dst = a - b
    PROG_T,     // dst = a ^ P[b & 31]
    PROG_R,     // dst = (a << n) | (a >> (31 - n)), n = b & 31
    PROG_XI,    // dst = a ^ imm          (also T with a constant index)
    PROG_MI,    // dst = a * imm + 1
    PROG_AI,    // dst = a + imm          (also S with a constant right operand)
    PROG_RI,    // dst = R(a, imm), imm already reduced to 0..31
    PROG_SK,    // dst = imm - b          (S with a constant left operand)
    PROG_TK,    // dst = imm ^ P[b & 31]  (T with a constant left operand)
    PROG_RK,    // dst = R(imm, b)        (R with a constant left operand)
    // The end of a round: F = k ^ root, mixed into the word that receives it.
    // b is the root's register, imm the key word (with any constant that the
    // root's last operation xored in). Where the key word joins a chain of
    // F instead, the round ends in a plain operation written into the
    // receiving word's register (X, A, S), and an xor mix can take that
    // word into the chain before the root is ready.
    PROG_MIX_X,  // dst = a ^ (b ^ imm)
    PROG_MIX_A,  // dst = a + (b ^ imm)
    PROG_MIX_S,  // dst = a - (b ^ imm)
    PROG_END,
};
inline constexpr int PROG_OP_COUNT = PROG_END + 1;

// The facts about each operation that every user of a program asks, one row
// per operation:
// - reads_a, reads_b: the operands it reads. Register forms read a and b, an
//   immediate form the operand that imm does not stand for, a mix both (b is
//   the root of F); the closing PROG_END reads nothing.
// - constant: imm is one of its operand words (RI's imm is a shift count).
struct ProgFacts {
    ProgOp op;
    bool reads_a, reads_b;
    bool constant;
};

inline constexpr ProgFacts PROG_FACTS[PROG_OP_COUNT] = {
    // op          reads a, b    constant
    {PROG_X,       true,  true,  false},
    {PROG_M,       true,  true,  false},
    {PROG_A,       true,  true,  false},
    {PROG_S,       true,  true,  false},
    {PROG_T,       true,  true,  false},
    {PROG_R,       true,  true,  false},
    {PROG_XI,      true,  false, true},
    {PROG_MI,      true,  false, true},
    {PROG_AI,      true,  false, true},
    {PROG_RI,      true,  false, false},
    {PROG_SK,      false, true,  true},
    {PROG_TK,      false, true,  true},
    {PROG_RK,      false, true,  true},
    {PROG_MIX_X,   true,  true,  true},
    {PROG_MIX_A,   true,  true,  true},
    {PROG_MIX_S,   true,  true,  true},
    {PROG_END,     false, false, false},
};

constexpr bool prog_facts_in_order()
{
    for (int op = 0; op < PROG_OP_COUNT; ++op)
        if (PROG_FACTS[op].op != op)
            return false;
    return true;
}
static_assert(prog_facts_in_order());

inline constexpr bool reads_a(ProgOp op)
{
    return PROG_FACTS[op].reads_a;
}

inline constexpr bool reads_b(ProgOp op)
{
    return PROG_FACTS[op].reads_b;
}

inline constexpr bool takes_constant(ProgOp op)
{
    return PROG_FACTS[op].constant;
}
