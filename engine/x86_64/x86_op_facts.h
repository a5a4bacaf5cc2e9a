// The x86-64 columns of the operations' facts (the neutral ones are in
// engine/block_program.h): which operand of an operation the scalar code can
// read from memory, and in which form. The register file asks whether an
// operand may stay in memory; the scalar selector emits the form. Both read
// the one switch below, so that an operand is memory-capable exactly where
// the selector has the instructions for it.
#pragma once

#include "engine/compiler/block_program.h"

// d = r op m, one operand in register r and the other in memory m:
enum class MemoryForm {
    NONE,        // the operand cannot be read from memory
    XOR,         // d = r ^ m
    ADD,         // d = r + m
    SUB,         // d = r - m (m is b)
    MUL,         // d = r * m, + 1 unless folded
    LOOKUP_XOR,  // d = P[r & 31] ^ m (m is a)
    MIX_XOR,     // d = r ^ imm ^ m
    MIX_ADD,     // d = (r ^ imm) + m (m is a)
};

// The form in which operand a (a_side) or b of op can be read from memory.
constexpr MemoryForm memory_form(ProgOp op, bool a_side)
{
    switch (op) {
    case PROG_X: return MemoryForm::XOR;
    case PROG_M: return MemoryForm::MUL;
    case PROG_A: return MemoryForm::ADD;
    case PROG_S: return a_side ? MemoryForm::NONE : MemoryForm::SUB;
    case PROG_T: return a_side ? MemoryForm::LOOKUP_XOR : MemoryForm::NONE;
    case PROG_MIX_X: return MemoryForm::MIX_XOR;
    case PROG_MIX_A: return a_side ? MemoryForm::MIX_ADD : MemoryForm::NONE;
    case PROG_R:
    case PROG_XI:
    case PROG_MI:
    case PROG_AI:
    case PROG_RI:
    case PROG_SK:
    case PROG_TK:
    case PROG_RK:
    case PROG_MIX_S:
    case PROG_END: return MemoryForm::NONE;
    }
    return MemoryForm::NONE;
}

// Whether the scalar code can read operand a (a_side) or b from memory.
constexpr bool memory_operand(ProgOp op, bool a_side)
{
    return memory_form(op, a_side) != MemoryForm::NONE;
}

// A form reads only operands that the operation reads, and both of a pair
// in memory is never needed: the register file keeps one in a register.
constexpr bool memory_forms_read_operands()
{
    for (int op = 0; op < PROG_OP_COUNT; ++op) {
        const ProgOp o = static_cast<ProgOp>(op);
        if ((memory_operand(o, true) && !reads_a(o)) || (memory_operand(o, false) && !reads_b(o)))
            return false;
    }
    return true;
}
static_assert(memory_forms_read_operands());
