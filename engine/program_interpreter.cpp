#include "program_interpreter.h"

#include <iterator>

#include "core/allocation.h"
#include "core/func_tree.h"

// Every operation but PROG_END, in the order of ProgOp.
#define PROGRAM_OPERATIONS(OP)                                          \
    OP(PROG_X, r[ip->dst] = r[ip->a] ^ r[ip->b])                        \
    OP(PROG_M, r[ip->dst] = r[ip->a] * r[ip->b] + 1u)                   \
    OP(PROG_A, r[ip->dst] = r[ip->a] + r[ip->b])                        \
    OP(PROG_S, r[ip->dst] = r[ip->a] - r[ip->b])                        \
    OP(PROG_T, r[ip->dst] = r[ip->a] ^ P[r[ip->b] & 31u])               \
    OP(PROG_R, r[ip->dst] = r_shift(r[ip->a], r[ip->b] & 31u))                   \
    OP(PROG_XI, r[ip->dst] = r[ip->a] ^ ip->imm)                        \
    OP(PROG_MI, r[ip->dst] = r[ip->a] * ip->imm + 1u)                   \
    OP(PROG_AI, r[ip->dst] = r[ip->a] + ip->imm)                        \
    OP(PROG_RI, r[ip->dst] = r_shift(r[ip->a], ip->imm))                   \
    OP(PROG_SK, r[ip->dst] = ip->imm - r[ip->b])                        \
    OP(PROG_TK, r[ip->dst] = ip->imm ^ P[r[ip->b] & 31u])               \
    OP(PROG_RK, r[ip->dst] = r_shift(ip->imm, r[ip->b] & 31u))                   \
    OP(PROG_MIX_X, r[ip->dst] = r[ip->a] ^ (r[ip->b] ^ ip->imm))        \
    OP(PROG_MIX_A, r[ip->dst] = r[ip->a] + (r[ip->b] ^ ip->imm))        \
    OP(PROG_MIX_S, r[ip->dst] = r[ip->a] - (r[ip->b] ^ ip->imm))

// The list names every operation but PROG_END once, in order, so that a new
// operation fails to compile here until it has its line.
#define OPERATION_OF(name, ...) name,
constexpr ProgOp LISTED_OPERATIONS[] = {PROGRAM_OPERATIONS(OPERATION_OF)};
#undef OPERATION_OF
constexpr bool every_operation_listed()
{
    if (std::size(LISTED_OPERATIONS) != PROG_END)
        return false;
    for (std::size_t i = 0; i < std::size(LISTED_OPERATIONS); ++i)
        if (LISTED_OPERATIONS[i] != static_cast<ProgOp>(i))
            return false;
    return true;
}
static_assert(every_operation_listed());

// Where the compiler takes labels as values, every operation ends in a jump
// of its own to the next one's code, so the processor predicts each jump from
// the operation it follows rather than all of them from one shared jump.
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

namespace {

// Runs ops on the registers r. Called with no operations, it only gives the
// addresses of its code for each operation (null without labels as values).
void interpret(const InterpreterOp* ip, const std::uint32_t* P, std::uint32_t* r, const void* const** labels)
{
#if PROGRAM_DISPATCH_LABELS
#define LABEL_OF(name, ...) &&label_##name,
#define LABELLED(name, ...) \
    label_##name:           \
    __VA_ARGS__;            \
    ++ip;                   \
    goto* ip->code;
    static const void* const LABELS[PROG_OP_COUNT] = {PROGRAM_OPERATIONS(LABEL_OF) && label_PROG_END};
    if (!ip) {
        *labels = LABELS;
        return;
    }
    goto* ip->code;
    PROGRAM_OPERATIONS(LABELLED)
label_PROG_END:
    return;
#undef LABEL_OF
#undef LABELLED
#else
    if (!ip) {
        *labels = nullptr;
        return;
    }
#define CASE(name, ...) \
    case name:          \
        __VA_ARGS__;    \
        continue;
    for (;; ++ip) {
        switch (ip->op) {
            PROGRAM_OPERATIONS(CASE)
        case PROG_END:
            return;
        }
    }
#undef CASE
#endif
}

}  // namespace

#if PROGRAM_DISPATCH_LABELS
#pragma GCC diagnostic pop
#endif

bool prepare_interpreter(const BlockProgram& program, InterpreterProgram& out)
{
    out = {};
    const int count = program.length + 1;
    out.ops = static_cast<InterpreterOp*>(core_alloc(static_cast<std::size_t>(count), sizeof(InterpreterOp)));
    if (!out.ops)
        return false;
    const void* const* labels = nullptr;
    interpret(nullptr, nullptr, nullptr, &labels);
    for (int i = 0; i < count; ++i) {
        const ProgInstr& in = program.code[i];
        out.ops[i] = {labels ? labels[in.op] : nullptr, in.op, in.dst, in.a, in.b, in.imm};
    }
    out.words = program.words;
    for (int i = 0; i < program.words; ++i)
        out.out_map[i] = program.out_map[i];
    for (int i = 0; i < 32; ++i)
        out.P[i] = program.P[i];
    return true;
}

void free_interpreter(InterpreterProgram& program)
{
    core_free(program.ops);
    program.ops = nullptr;
}

void run_interpreter(const InterpreterProgram& program, std::uint32_t* block)
{
    std::uint32_t r[MAX_PROGRAM_REGS];
    const int words = program.words;
    for (int i = 0; i < words; ++i)
        r[i] = block[i];
    interpret(program.ops, program.P, r, nullptr);
    for (int i = 0; i < words; ++i)
        block[i] = r[program.out_map[i]];
}
