#include "avx2_select.h"

#include "frame.h"

namespace {

// The AVX2 forms' displacements of one byte.
constexpr int WINDOW_LOW = -128, WINDOW_HIGH = 127;

Mem constant(Assembler& as, const VInstr& in, VectorBases* bases)
{
    if (!bases)
        return data_at(in.constant);
    return window_at(as, VECTOR_WINDOW, bases->window, in.constant, WINDOW_LOW, WINDOW_HIGH);
}

// The 32 bytes of 31 or of -1 in the data.
Mem fixed(int offset, const VectorBases* bases)
{
    return bases ? at(VECTOR_FIXED, offset - DATA_31) : data_at(offset);
}

// A quarter of the copy of P in the frame.
Mem p_quarter(int k, const VectorBases* bases)
{
    return bases ? frame_based(FRAME_P + 32 * k) : at(RSP, FRAME_P + 32 * k);
}

// d = P[b & 31] per lane: vpermd picks by the low three index bits from
// each quarter of P, two rounds of blends by bits 3 and 4, which the
// shifts move to each lane's sign bit. d may be b or s0.
void lookup(Assembler& as, Ymm d, Ymm b, const VectorBases* bases)
{
    const Ymm s0 = VSCRATCH[0], s1 = VSCRATCH[1], s2 = VSCRATCH[2], s3 = VSCRATCH[3];
    as.vop(VEC_PERM, s0, b, p_quarter(0, bases));
    as.vop(VEC_PERM, s1, b, p_quarter(1, bases));
    as.vshift(SHIFT_LEFT, s2, b, 28);
    as.vblend(s0, s0, s1, s2);
    as.vop(VEC_PERM, s1, b, p_quarter(2, bases));
    as.vop(VEC_PERM, s3, b, p_quarter(3, bases));
    as.vblend(s1, s1, s3, s2);
    as.vshift(SHIFT_LEFT, s2, b, 27);
    as.vblend(d, s0, s1, s2);
}

// d = R(a, b) per lane; a may be a scratch other than the first two.
void r_variable(Assembler& as, Ymm d, Ymm a, Ymm b, const VectorBases* bases)
{
    const Ymm s0 = VSCRATCH[0], s1 = VSCRATCH[1];
    as.vop(VEC_AND, s0, b, fixed(DATA_31, bases));
    as.vop(VEC_ANDN, s1, b, fixed(DATA_31, bases));  // ~b & 31 = 31 - n, alongside n
    as.vop(VEC_SHR_VAR, s1, a, s1);
    as.vop(VEC_SHL_VAR, s0, a, s0);
    as.vop(VEC_OR, d, s0, s1);
}

// d = d + 1 per lane, as d - (-1).
void add_one(Assembler& as, Ymm d, const VectorBases* bases)
{
    as.vop(VEC_SUB, d, d, fixed(DATA_ONES, bases));
}

VecOp mix_op(ProgOp op)
{
    return op == PROG_MIX_A ? VEC_ADD : VEC_SUB;
}

}  // namespace

Mem window_at(Assembler& as, Gpr64 base, int& window, int offset, int low, int high)
{
    const int disp = offset - window;
    if (window < 0 || disp < low || disp > high) {
        const int moved = offset - low;
        if (window < 0)
            as.lea(base, data_at(moved));
        else
            as.alu(ALU_ADD, base, static_cast<std::uint32_t>(moved - window));
        window = moved;
    }
    return at(base, offset - window);
}

void set_vector_bases(Assembler& as)
{
    as.lea(VECTOR_FRAME, at(RSP, VECTOR_FRAME_BIAS));
    as.lea(VECTOR_FIXED, data_at(DATA_31));
}

void select_avx2(Assembler& as, const VInstr& in, Ymm d, Ymm a, Ymm b, VectorBases* bases)
{
    const Ymm s0 = VSCRATCH[0], s2 = VSCRATCH[2];
    switch (in.op) {
    case PROG_X: as.vop(VEC_XOR, d, a, b); break;
    case PROG_A: as.vop(VEC_ADD, d, a, b); break;
    case PROG_S: as.vop(VEC_SUB, d, a, b); break;
    case PROG_M:
        as.vop(VEC_MUL, d, a, b);
        if (!in.fold)
            add_one(as, d, bases);
        break;
    case PROG_T:
        lookup(as, s0, b, bases);
        as.vop(VEC_XOR, d, a, s0);
        break;
    case PROG_R: r_variable(as, d, a, b, bases); break;
    case PROG_XI: as.vop(VEC_XOR, d, a, constant(as, in, bases)); break;
    case PROG_AI: as.vop(VEC_ADD, d, a, constant(as, in, bases)); break;
    case PROG_MI:
        as.vop(VEC_MUL, d, a, constant(as, in, bases));
        if (!in.fold)
            add_one(as, d, bases);
        break;
    case PROG_RI:
        as.vshift(SHIFT_RIGHT, s0, a, static_cast<int>(31 - in.imm));
        as.vshift(SHIFT_LEFT, d, a, static_cast<int>(in.imm));
        as.vop(VEC_OR, d, d, s0);
        break;
    case PROG_SK:
        as.vmov(s0, constant(as, in, bases));
        as.vop(VEC_SUB, d, s0, b);
        break;
    case PROG_TK:
        if (lookup_alone(in)) {
            lookup(as, d, b, bases);
            break;
        }
        lookup(as, s0, b, bases);
        as.vop(VEC_XOR, d, s0, constant(as, in, bases));
        break;
    case PROG_RK:
        as.vmov(s2, constant(as, in, bases));
        r_variable(as, d, s2, b, bases);
        break;
    case PROG_MIX_X:
        // The root comes last: the key word goes into the word first.
        as.vop(VEC_XOR, s0, a, constant(as, in, bases));
        as.vop(VEC_XOR, d, s0, b);
        break;
    case PROG_MIX_A:
    case PROG_MIX_S:
        as.vop(VEC_XOR, s0, b, constant(as, in, bases));
        as.vop(mix_op(in.op), d, a, s0);
        break;
    case PROG_END: break;
    }
}

void transpose_rows(Assembler& as, const Mem (&rows)[8], int n, const Mem* out, const Mem* xor_with)
{
    // Words, then pairs of words, of two rows interleaved: t0 to t7 in ymm0
    // to ymm7, then u0 to u3 in ymm8 to ymm11 and u4 to u7 in ymm0 to ymm3;
    // the halves of u j and u j + 4 make results j and j + 4.
    const Ymm load{14};
    for (int p = 0; p < 4; ++p) {
        as.vmov(load, rows[2 * p]);
        as.vop(VEC_UNPACK_LO32, Ymm{2 * p}, load, rows[2 * p + 1]);
        as.vop(VEC_UNPACK_HI32, Ymm{2 * p + 1}, load, rows[2 * p + 1]);
    }
    for (int q = 0; q < 2; ++q)
        for (int h = 0; h < 2; ++h) {
            const Ymm t0{4 * q + h}, t2{4 * q + h + 2};
            const int u = q == 0 ? 8 + 2 * h : 2 * h;
            as.vop(VEC_UNPACK_LO64, Ymm{u}, t0, t2);
            as.vop(VEC_UNPACK_HI64, Ymm{u + 1}, t0, t2);
        }
    for (int j = 0; j < n; ++j) {
        const Ymm r{12 + j % 2};
        as.vperm128(r, Ymm{8 + j % 4}, Ymm{j % 4}, j < 4 ? 0x20 : 0x31);
        if (xor_with)
            as.vop(VEC_XOR, r, r, xor_with[j]);
        as.vmov(out[j], r);
    }
}
