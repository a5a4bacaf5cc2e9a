#include "avx512_select.h"

namespace {

// The broadcast forms' displacements of one byte count in words.
constexpr int WINDOW_LOW = -128 * BROADCAST_BYTES, WINDOW_HIGH = 127 * BROADCAST_BYTES;

Mem constant(Assembler& as, const VInstr& in, VectorBases& bases)
{
    return window_constant(as, in.constant, bases, WINDOW_LOW, WINDOW_HIGH);
}

// The words 31 and -1 through VECTOR_FIXED.
Mem fixed(int offset)
{
    return at(VECTOR_FIXED, offset - DATA_31);
}

// d = P[b & 31] per lane: one permutation of two registers, which takes
// the index in its destination. d may be b.
void lookup(Assembler& as, Zmm d, Zmm b)
{
    if (d.code != b.code)
        as.vmov(d, b);
    as.vpermi2(d, P_LOW, P_HIGH);
}

// Where a lookup by b goes before its xor: into b's own register when
// nothing reads b after this operation (nor as its a), else a scratch.
Zmm index_register(const VInstr& in, Zmm b, Zmm scratch)
{
    return in.next_b == NEVER && in.a != in.b ? b : scratch;
}

// d = R(a, b) per lane: a << n | a >> (31 - n); a may be a scratch other
// than the first two.
void r_variable(Assembler& as, Zmm d, Zmm a, Zmm b)
{
    const Zmm s0 = ZSCRATCH[0], s1 = ZSCRATCH[1];
    as.vop_broadcast(VEC_AND, s0, b, fixed(DATA_31));
    as.vop_broadcast(VEC_ANDN, s1, b, fixed(DATA_31));  // ~b & 31 = 31 - n, alongside n
    as.vop(VEC_SHR_VAR, s1, a, s1);
    as.vop(VEC_SHL_VAR, s0, a, s0);
    as.vop(VEC_OR, d, s0, s1);
}

// d = d + 1 per lane, as d - (-1).
void add_one(Assembler& as, Zmm d)
{
    as.vop_broadcast(VEC_SUB, d, d, fixed(DATA_ONES_512));
}

// The truth table of x ^ y ^ z for vpternlogd.
constexpr int XOR3 = 0x96;

}  // namespace

void select_avx512(Assembler& as, const VInstr& in, Zmm d, Zmm a, Zmm b, VectorBases& bases)
{
    const Zmm s0 = ZSCRATCH[0], s2 = ZSCRATCH[2];
    switch (in.op) {
    case PROG_X: as.vop(VEC_XOR, d, a, b); break;
    case PROG_A: as.vop(VEC_ADD, d, a, b); break;
    case PROG_S: as.vop(VEC_SUB, d, a, b); break;
    case PROG_M:
        as.vop(VEC_MUL, d, a, b);
        if (!in.fold)
            add_one(as, d);
        break;
    case PROG_T: {
        const Zmm p = index_register(in, b, s0);
        lookup(as, p, b);
        as.vop(VEC_XOR, d, a, p);
        break;
    }
    case PROG_R: r_variable(as, d, a, b); break;
    case PROG_XI: as.vop_broadcast(VEC_XOR, d, a, constant(as, in, bases)); break;
    case PROG_AI: as.vop_broadcast(VEC_ADD, d, a, constant(as, in, bases)); break;
    case PROG_MI:
        as.vop_broadcast(VEC_MUL, d, a, constant(as, in, bases));
        if (!in.fold)
            add_one(as, d);
        break;
    case PROG_RI:
        as.vshift(SHIFT_RIGHT, s0, a, static_cast<int>(31 - in.imm));
        as.vshift(SHIFT_LEFT, d, a, static_cast<int>(in.imm));
        as.vop(VEC_OR, d, d, s0);
        break;
    case PROG_SK:
        as.vbroadcast(s0, constant(as, in, bases));
        as.vop(VEC_SUB, d, s0, b);
        break;
    case PROG_TK: {
        if (lookup_alone(in)) {
            lookup(as, d, b);
            break;
        }
        const Zmm p = index_register(in, b, s0);
        lookup(as, p, b);
        as.vop_broadcast(VEC_XOR, d, p, constant(as, in, bases));
        break;
    }
    case PROG_RK:
        as.vbroadcast(s2, constant(as, in, bases));
        r_variable(as, d, s2, b);
        break;
    case PROG_MIX_X: {
        // a ^ b ^ key word in one instruction, which overwrites its first
        // operand: the one of a and b that d already is, else a copy of a.
        const Mem key = constant(as, in, bases);
        if (d.code == b.code) {
            as.vternlog_broadcast(d, a, key, XOR3);
            break;
        }
        if (d.code != a.code)
            as.vmov(d, a);
        as.vternlog_broadcast(d, b, key, XOR3);
        break;
    }
    case PROG_MIX_A:
    case PROG_MIX_S:
        as.vop_broadcast(VEC_XOR, s0, b, constant(as, in, bases));
        as.vop(in.op == PROG_MIX_A ? VEC_ADD : VEC_SUB, d, a, s0);
        break;
    case PROG_END: break;
    }
}
