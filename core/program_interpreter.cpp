/*
 * Loads a block into local registers, steps through the program's instructions until the end one,
 * then writes the mapped registers back over the block. One macro list defines what each operation
 * computes, and it expands into either jump labels or switch cases, so both builds take their
 * arithmetic from the same text. The program is only read and no state outlives a call.
 */
#include "program_interpreter.h"

namespace {

inline std::uint32_t r_op(std::uint32_t a, std::uint32_t b)
{
    const std::uint32_t n = b & 31u;
    return (a << n) | (a >> (31u - n));
}

}  // namespace

// Every operation but PROG_END, in the order of ProgOp.
#define PROGRAM_OPERATIONS(OP)                                          \
    OP(PROG_X, r[ip->dst] = r[ip->a] ^ r[ip->b])                        \
    OP(PROG_M, r[ip->dst] = r[ip->a] * r[ip->b] + 1u)                   \
    OP(PROG_A, r[ip->dst] = r[ip->a] + r[ip->b])                        \
    OP(PROG_S, r[ip->dst] = r[ip->a] - r[ip->b])                        \
    OP(PROG_T, r[ip->dst] = r[ip->a] ^ P[r[ip->b] & 31u])               \
    OP(PROG_R, r[ip->dst] = r_op(r[ip->a], r[ip->b]))                   \
    OP(PROG_XI, r[ip->dst] = r[ip->a] ^ ip->imm)                        \
    OP(PROG_MI, r[ip->dst] = r[ip->a] * ip->imm + 1u)                   \
    OP(PROG_AI, r[ip->dst] = r[ip->a] + ip->imm)                        \
    OP(PROG_RI, r[ip->dst] = r_op(r[ip->a], ip->imm))                   \
    OP(PROG_SK, r[ip->dst] = ip->imm - r[ip->b])                        \
    OP(PROG_TK, r[ip->dst] = ip->imm ^ P[r[ip->b] & 31u])               \
    OP(PROG_RK, r[ip->dst] = r_op(ip->imm, r[ip->b]))                   \
    OP(PROG_MIX_X, r[ip->dst] = r[ip->a] ^ (r[ip->b] ^ ip->imm))        \
    OP(PROG_MIX_A, r[ip->dst] = r[ip->a] + (r[ip->b] ^ ip->imm))        \
    OP(PROG_MIX_S, r[ip->dst] = r[ip->a] - (r[ip->b] ^ ip->imm))

// Where the compiler takes labels as values, every operation ends in a jump
// of its own to the next one, so the processor predicts each jump from the
// operation it follows rather than all of them from one shared jump.
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wgnu-label-as-value"
#endif
#define PROGRAM_DISPATCH_LABELS 1
#else
#define PROGRAM_DISPATCH_LABELS 0
#endif

void run_program(const BlockProgram& program, std::uint32_t* block)
{
    // Registers from `words` on start uninitialized, so the program must write each of them before
    // reading it.
    std::uint32_t r[MAX_PROGRAM_REGS];
    const int words = program.words;
    for (int i = 0; i < words; ++i)
        r[i] = block[i];
    // Indexed with the low five bits of a register, so 32 words must be readable here.
    const std::uint32_t* P = program.P;
    const ProgInstr* ip = program.code;

#if PROGRAM_DISPATCH_LABELS
#define LABEL_OF(code, ...) &&label_##code,
#define LABELLED(code, ...) \
    label_##code:           \
    __VA_ARGS__;            \
    ++ip;                   \
    goto* LABELS[ip->op];
    // Indexed by the op value itself: an entry out of ProgOp's order would run the wrong operation
    // in this build, while the switch would still match by name.
    static void* const LABELS[PROG_OP_COUNT] = {PROGRAM_OPERATIONS(LABEL_OF) && label_PROG_END};
    // No range check here: the code must end in PROG_END, or the jumps run on past it.
    goto* LABELS[ip->op];
    PROGRAM_OPERATIONS(LABELLED)
label_PROG_END:
#undef LABEL_OF
#undef LABELLED
#else
// `continue` reaches the loop's ++ip; a `break` would only leave the switch and end the run.
#define CASE(code, ...) \
    case code:          \
        __VA_ARGS__;    \
        continue;
    for (;; ++ip) {
        switch (ip->op) {
            PROGRAM_OPERATIONS(CASE)
        default:
            // PROG_END lands here and falls to the break that leaves the loop.
            break;
        }
        break;
    }
#undef CASE
#endif

    // Results may lie in any register: with out_map[0] = 5, r[5] becomes word 0.
    for (int i = 0; i < words; ++i)
        block[i] = r[program.out_map[i]];
}

#if PROGRAM_DISPATCH_LABELS
#pragma GCC diagnostic pop
#endif
