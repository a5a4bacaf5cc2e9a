#include "avx512_select.h"

namespace {

// The broadcast forms' displacements of one byte count in words.
constexpr int WINDOW_LOW = -128 * BROADCAST_BYTES, WINDOW_HIGH = 127 * BROADCAST_BYTES;

Mem constant(Assembler& as, const VInstr& in, VectorBases& bases)
{
    return window_at(as, VECTOR_WINDOW, bases.window, in.constant, WINDOW_LOW, WINDOW_HIGH);
}

// The tables' halves are read as whole vectors, whose displacements of one
// byte count in vectors: the window reaches 127 tables on.
constexpr int VECTOR_BYTES_512 = 64;
constexpr int TABLES_LOW = -128 * VECTOR_BYTES_512, TABLES_HIGH = 127 * VECTOR_BYTES_512 - VECTOR_BYTES_512;

// d = the word (b & 31) of the operation's table per lane: the lower half
// loaded, the upper one the permutation's memory operand; d may be b.
void table_lookup(Assembler& as, const VInstr& in, Zmm d, Zmm b, VectorBases& bases)
{
    const Mem low = window_at(as, VECTOR_TABLES, bases.tables, in.table, TABLES_LOW, TABLES_HIGH);
    Mem high = low;
    high.disp += VECTOR_BYTES_512;
    if (d.code != b.code) {
        as.vmov(d, low);
        as.vpermt2(d, b, high);
        return;
    }
    as.vmov(ZSCRATCH[0], low);
    as.vpermi2(d, ZSCRATCH[0], high);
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

// d = R(a, b) per lane: a << n | a >> (31 - n).
void r_variable(Assembler& as, Zmm d, Zmm a, Zmm b)
{
    const Zmm s0 = ZSCRATCH[0], s1 = ZSCRATCH[1];
    as.vop_broadcast(VEC_AND, s0, b, fixed(DATA_31));
    as.vop_broadcast(VEC_ANDN, s1, b, fixed(DATA_31));  // ~b & 31 = 31 - n, alongside n
    as.vop(VEC_SHR_VAR, s1, a, s1);
    as.vop(VEC_SHL_VAR, s0, a, s0);
    as.vop(VEC_OR, d, s0, s1);
}

// The same by a double shift, four instructions for five: the upper word of
// (a | a >> 31 : a << 1) << n. Its upper part is a << n with bit 31 of a
// added at bit n; the lower part shifts in the bits of a << 1 from 32 - n
// up, which are those of a from 31 - n up but its bit 31: together
// a >> (31 - n). For n = 0 it is the upper word alone, a | a >> 31, R too.
// The shift takes the count modulo 32 itself. d must not be b.
void r_double_shift(Assembler& as, Zmm d, Zmm a, Zmm b)
{
    const Zmm s0 = ZSCRATCH[0], s1 = ZSCRATCH[1];
    as.vshift(SHIFT_RIGHT, s0, a, 31);
    as.vop(VEC_ADD, s1, a, a);
    as.vop(VEC_OR, d, a, s0);
    as.vshldv(d, s1, b);
}

// d = d + 1 per lane, as d - (-1).
void add_one(Assembler& as, Zmm d)
{
    as.vop_broadcast(VEC_SUB, d, d, fixed(DATA_ONES_512));
}

// The truth table of x ^ y ^ z for vpternlogd.
constexpr int XOR3 = 0x96;

}  // namespace

void select_avx512(Assembler& as, const VInstr& in, Zmm d, Zmm a, Zmm b, VectorBases& bases, bool double_shifts)
{
    const Zmm s0 = ZSCRATCH[0];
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
    case PROG_R:
        if (double_shifts && d.code != b.code)
            r_double_shift(as, d, a, b);
        else
            r_variable(as, d, a, b);
        break;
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
    case PROG_RK: table_lookup(as, in, d, b, bases); break;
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

void transpose_blocks_512(Assembler& as, const Mem (&blocks)[16], int n, const Mem* out)
{
    // Row k holds two blocks, one in each 256-bit half, so that the 4x4
    // transposes within the 128-bit quarters (as the AVX2 code's) leave in
    // u[q][m] word m of rows 4q to 4q + 3 in quarters 0 (lower blocks) and 2
    // (upper blocks), word m + 4 in quarters 1 and 3. The lower blocks of
    // rows 0-3 and 4-7 are 0-3 and 8-11, the upper ones 4-7 and 12-15: one
    // shuffle of quarters then puts the blocks of each word in order.
    constexpr int LOWER[8] = {0, 1, 2, 3, 8, 9, 10, 11};
    for (int k = 0; k < 8; ++k) {
        as.vmov(Ymm{k}, blocks[LOWER[k]]);
        as.vinsert_high(Zmm{k}, Zmm{k}, blocks[LOWER[k] + 4]);
    }
    for (int p = 0; p < 4; ++p) {
        as.vop(VEC_UNPACK_LO32, Zmm{8 + 2 * p}, Zmm{2 * p}, Zmm{2 * p + 1});
        as.vop(VEC_UNPACK_HI32, Zmm{9 + 2 * p}, Zmm{2 * p}, Zmm{2 * p + 1});
    }
    // u[q][m] in zmm16 + 4q + m.
    for (int q = 0; q < 2; ++q)
        for (int h = 0; h < 2; ++h) {
            const Zmm t0{8 + 4 * q + h}, t2{8 + 4 * q + h + 2};
            as.vop(VEC_UNPACK_LO64, Zmm{16 + 4 * q + 2 * h}, t0, t2);
            as.vop(VEC_UNPACK_HI64, Zmm{16 + 4 * q + 2 * h + 1}, t0, t2);
        }
    // Quarters 0, 2 of u[0][m], then 0, 2 of u[1][m] (word m); 1, 3 of each
    // for word m + 4.
    constexpr int LOW_WORD = 0 | 2 << 2 | 0 << 4 | 2 << 6, HIGH_WORD = 1 | 3 << 2 | 1 << 4 | 3 << 6;
    const Zmm word{24};
    for (int j = 0; j < n; ++j) {
        const int m = j % 4;
        as.vshuffle128(word, Zmm{16 + m}, Zmm{20 + m}, j < 4 ? LOW_WORD : HIGH_WORD);
        as.vmov(out[j], word);
    }
}
