#include "scalar_select.h"

#include "frame.h"

namespace {

void copy_to(Assembler& as, Gpr32 d, Gpr32 a)
{
    if (d.code != a.code)
        as.mov(d, a);
}

void commutative(Assembler& as, AluOp op, Gpr32 d, Gpr32 a, Gpr32 b)
{
    if (d.code == a.code) {
        as.alu(op, d, b);
    } else if (d.code == b.code) {
        as.alu(op, d, a);
    } else {
        as.mov(d, a);
        as.alu(op, d, b);
    }
}

// d = R(a, b) for a register count b: (a << n) | (a >> (31 - n)), and
// shrx takes ~b & 31 = 31 - n. a may be SCRATCH0.
void r_variable(Assembler& as, Gpr32 d, Gpr32 a, Gpr32 b)
{
    as.mov(SCRATCH1, b);
    as.bit_not(SCRATCH1);
    as.shrx(SCRATCH1, a, SCRATCH1);
    const Gpr32 t = d.code != a.code && d.code != b.code ? d : SCRATCH0;
    as.shlx(t, a, b);
    as.alu(ALU_OR, t, SCRATCH1);
    copy_to(as, d, t);
}

// The word of the frame's copy of P that SCRATCH0 indexes.
Mem p_word()
{
    return at_index(RSP, RAX, 4, FRAME_P);
}

// d = (a << n) | (a >> (31 - n)) with a constant n.
void r_constant(Assembler& as, Gpr32 d, Gpr32 a, std::uint32_t n)
{
    as.mov(SCRATCH0, a);
    if (n != 31)
        as.shift(SHIFT_RIGHT, SCRATCH0, static_cast<int>(31 - n));
    copy_to(as, d, a);
    if (n != 0)
        as.shift(SHIFT_LEFT, d, static_cast<int>(n));
    as.alu(ALU_OR, d, SCRATCH0);
}

void multiply(Assembler& as, Gpr32 d, Gpr32 a, Gpr32 b)
{
    if (d.code == a.code) {
        as.imul(d, b);
    } else if (d.code == b.code) {
        as.imul(d, a);
    } else {
        as.mov(d, a);
        as.imul(d, b);
    }
    as.alu(ALU_ADD, d, 1u);
}

void subtract(Assembler& as, Gpr32 d, Gpr32 a, Gpr32 b)
{
    if (d.code == a.code) {
        as.alu(ALU_SUB, d, b);
    } else if (d.code == b.code) {
        as.neg(d);
        as.alu(ALU_ADD, d, a);
    } else {
        as.mov(d, a);
        as.alu(ALU_SUB, d, b);
    }
}

// SCRATCH0 = b & 31, the index of T.
void table_index(Assembler& as, Gpr32 b)
{
    as.mov(SCRATCH0, b);
    as.alu(ALU_AND, SCRATCH0, 31u);
}

void mix(Assembler& as, const VInstr& in, Gpr32 d, Gpr32 a, Gpr32 b)
{
    if (in.op == PROG_MIX_X) {
        // The key word first: the root, the last value to be ready, then
        // takes a single xor.
        if (d.code == b.code) {
            as.alu(ALU_XOR, d, in.imm);
            as.alu(ALU_XOR, d, a);
        } else {
            copy_to(as, d, a);
            as.alu(ALU_XOR, d, in.imm);
            as.alu(ALU_XOR, d, b);
        }
        return;
    }
    as.mov(SCRATCH0, b);
    as.alu(ALU_XOR, SCRATCH0, in.imm);
    copy_to(as, d, a);
    as.alu(in.op == PROG_MIX_A ? ALU_ADD : ALU_SUB, d, SCRATCH0);
}

}  // namespace

void select_scalar(Assembler& as, const VInstr& in, Gpr32 d, Gpr32 a, Gpr32 b)
{
    const std::uint32_t imm = in.imm;
    switch (in.op) {
    case PROG_X: commutative(as, ALU_XOR, d, a, b); break;
    case PROG_A: commutative(as, ALU_ADD, d, a, b); break;
    case PROG_M: multiply(as, d, a, b); break;
    case PROG_S: subtract(as, d, a, b); break;
    case PROG_T:
        table_index(as, b);
        copy_to(as, d, a);
        as.alu(ALU_XOR, d, p_word());
        break;
    case PROG_R: r_variable(as, d, a, b); break;
    case PROG_XI:
        copy_to(as, d, a);
        as.alu(ALU_XOR, d, imm);
        break;
    case PROG_MI:
        as.imul(d, a, imm);
        as.alu(ALU_ADD, d, 1u);
        break;
    case PROG_AI:
        if (d.code == a.code)
            as.alu(ALU_ADD, d, imm);
        else
            as.lea(d, at(Gpr64{a.code}, static_cast<std::int32_t>(imm)));
        break;
    case PROG_RI: r_constant(as, d, a, imm); break;
    case PROG_SK:
        if (d.code == b.code) {
            as.neg(d);
            as.alu(ALU_ADD, d, imm);
        } else {
            as.mov(d, imm);
            as.alu(ALU_SUB, d, b);
        }
        break;
    case PROG_TK:
        table_index(as, b);
        as.mov(d, p_word());
        as.alu(ALU_XOR, d, imm);
        break;
    case PROG_RK:
        as.mov(SCRATCH0, imm);
        r_variable(as, d, SCRATCH0, b);
        break;
    case PROG_MIX_X:
    case PROG_MIX_A:
    case PROG_MIX_S: mix(as, in, d, a, b); break;
    default: break;
    }
}
