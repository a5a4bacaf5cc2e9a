// The one rule that turns an operator of F into an operation of a program:
// with both operands in registers its register form, with one of them a
// constant the immediate form that takes it, and the constant folded into
// that form's imm. The program compiler and the grouped encryption both
// lower F through it; with both operands constant, apply_op (func_tree.h)
// folds the operator itself.
#pragma once

#include <cstdint>

#include "core/func_tree.h"
#include "program_ops.h"

// The operation for the operator on two registers.
constexpr ProgOp register_form(Opcode opcode)
{
    switch (opcode) {
    case OP_X: return PROG_X;
    case OP_M: return PROG_M;
    case OP_A: return PROG_A;
    case OP_S: return PROG_S;
    case OP_T: return PROG_T;
    case OP_R: return PROG_R;
    }
    return PROG_END;
}

// What imm is made of: the constant, its negation, the word of P that it
// indexes, or its low five bits as a count.
enum class ImmFold { CONSTANT, NEGATED, P_WORD, COUNT };

// The immediate form for the operator with one constant operand: the other
// operand is a where the form reads a (reads_a), else b.
struct ConstantForm {
    ProgOp op;
    ImmFold imm;
};

// X, M and A take a constant on either side as XI, MI and AI. S by a
// constant adds its negation; S from a constant is SK. T by a constant
// index xors the word of P it picks; T of a constant is TK. R by a constant
// count is RI by its low five bits; R of a constant is RK.
constexpr ConstantForm constant_form(Opcode opcode, bool left_constant)
{
    switch (opcode) {
    case OP_X: return {PROG_XI, ImmFold::CONSTANT};
    case OP_M: return {PROG_MI, ImmFold::CONSTANT};
    case OP_A: return {PROG_AI, ImmFold::CONSTANT};
    case OP_S: return left_constant ? ConstantForm{PROG_SK, ImmFold::CONSTANT} : ConstantForm{PROG_AI, ImmFold::NEGATED};
    case OP_T: return left_constant ? ConstantForm{PROG_TK, ImmFold::CONSTANT} : ConstantForm{PROG_XI, ImmFold::P_WORD};
    case OP_R: return left_constant ? ConstantForm{PROG_RK, ImmFold::CONSTANT} : ConstantForm{PROG_RI, ImmFold::COUNT};
    }
    return {PROG_END, ImmFold::CONSTANT};
}

// The form's imm for the constant c; P is the table that T reads.
constexpr std::uint32_t form_imm(ImmFold fold, std::uint32_t c, const std::uint32_t* P)
{
    switch (fold) {
    case ImmFold::CONSTANT: return c;
    case ImmFold::NEGATED: return 0u - c;
    case ImmFold::P_WORD: return P[c & 31u];
    case ImmFold::COUNT: return c & 31u;
    }
    return c;
}

// Every form reads the operand that is not the constant, and nothing else.
constexpr bool constant_forms_read_the_other_operand()
{
    for (int op = 0; op < OPERATOR_COUNT; ++op)
        for (const bool left : {false, true}) {
            const ConstantForm f = constant_form(static_cast<Opcode>(op), left);
            const bool commutes = op == OP_X || op == OP_M || op == OP_A;
            if (!takes_constant(f.op) && f.op != PROG_RI)
                return false;
            if (reads_a(f.op) == reads_b(f.op) || (!commutes && reads_a(f.op) == left))
                return false;
        }
    return true;
}
static_assert(constant_forms_read_the_other_operand());
