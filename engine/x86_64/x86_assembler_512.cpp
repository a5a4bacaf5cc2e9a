// The AVX-512 forms of the assembler: EVEX-encoded operations on 512-bit
// registers, without masks. A one-byte displacement counts in units of the
// memory operand: 64 bytes for a whole vector, 4 for a broadcast word.
#include "x86_assembler.h"
#include "x86_encoding.h"

using namespace x86_encoding;

namespace {

constexpr int VECTOR_UNIT = 64;
constexpr int HALF_UNIT = 32;
constexpr int WORD_UNIT = 4;

}  // namespace

// The four bytes 62 P0 P1 P2. Register numbers have five bits: bit 3 of
// the ModRM reg field goes in R, bit 4 in R'; of vvvv, bit 4 in V'. x and b
// are the bits that extend the rm field: bits 4 and 3 of a register there,
// or bit 3 of the index and of the base of a memory operand.
void Assembler::evex(int map, int pp, bool wide, bool broadcast, int reg, int vvvv, int x, int b)
{
    byte(0x62);
    byte(static_cast<unsigned>((high(reg) ^ 1) << 7 | (x ^ 1) << 6 | (b ^ 1) << 5 | (top(reg) ^ 1) << 4 | map));
    byte(static_cast<unsigned>((wide ? 0x80 : 0) | ((~vvvv & 15) << 3) | 0x04 | pp));
    // L'L = 10: 512 bits, or the broadcast's vector length.
    byte(static_cast<unsigned>(0x40 | (broadcast ? 0x10 : 0) | (top(vvvv) ^ 1) << 3));
}

void Assembler::evex_rr(int map, int pp, bool wide, int opcode, int reg, int vvvv, int rm)
{
    evex(map, pp, wide, false, reg, vvvv, top(rm), high(rm));
    byte(static_cast<unsigned>(opcode));
    modrm_reg(reg, rm);
}

void Assembler::evex_rm(int map, int pp, bool wide, bool broadcast, int opcode, int reg, int vvvv, const Mem& m,
                        int unit)
{
    evex(map, pp, wide, broadcast, reg, vvvv, high(m.index), high(m.base));
    byte(static_cast<unsigned>(opcode));
    modrm_mem(reg, m, unit);
}

void Assembler::vmov(Zmm dst, const Mem& m)
{
    counted(false);
    // EVEX.512.F3.0F.W0 6F /r (vmovdqu32).
    evex_rm(1, PP_F3, false, false, 0x6F, dst.code, 0, m, VECTOR_UNIT);
}

void Assembler::vmov(const Mem& m, Zmm src)
{
    counted(false);
    evex_rm(1, PP_F3, false, false, 0x7F, src.code, 0, m, VECTOR_UNIT);
}

void Assembler::vmov(Zmm dst, Zmm src)
{
    counted(true);
    // EVEX.512.66.0F.W0 6F /r (vmovdqa32).
    evex_rr(1, PP_66, false, 0x6F, dst.code, 0, src.code);
}

void Assembler::vop(VecOp op, Zmm dst, Zmm a, Zmm b)
{
    counted(false);
    const VecCode c = vec_code(op);
    evex_rr(c.map, PP_66, c.quad, c.opcode, dst.code, a.code, b.code);
}

void Assembler::vop(VecOp op, Zmm dst, Zmm a, const Mem& b)
{
    counted(false);
    const VecCode c = vec_code(op);
    evex_rm(c.map, PP_66, c.quad, false, c.opcode, dst.code, a.code, b, VECTOR_UNIT);
}

void Assembler::vop_broadcast(VecOp op, Zmm dst, Zmm a, const Mem& word)
{
    counted(false);
    const VecCode c = vec_code(op);
    evex_rm(c.map, PP_66, false, true, c.opcode, dst.code, a.code, word, WORD_UNIT);
}

void Assembler::vbroadcast(Zmm dst, const Mem& word)
{
    counted(false);
    // EVEX.512.66.0F38.W0 58 /r (vpbroadcastd zmm, m32).
    evex_rm(2, PP_66, false, false, 0x58, dst.code, 0, word, WORD_UNIT);
}

void Assembler::vshift(ShiftOp op, Zmm dst, Zmm src, int count)
{
    counted(false);
    // EVEX.512.66.0F.W0 72 /6 (left) and /2 (right): the destination is vvvv.
    evex_rr(1, PP_66, false, 0x72, op == SHIFT_LEFT ? 6 : 2, dst.code, src.code);
    byte(static_cast<unsigned>(count) & 31u);
}

void Assembler::vpermi2(Zmm index_dst, Zmm table_lo, Zmm table_hi)
{
    counted(false);
    // EVEX.512.66.0F38.W0 76 /r (vpermi2d).
    evex_rr(2, PP_66, false, 0x76, index_dst.code, table_lo.code, table_hi.code);
}

void Assembler::vpermi2(Zmm index_dst, Zmm table_lo, const Mem& table_hi)
{
    counted(false);
    evex_rm(2, PP_66, false, false, 0x76, index_dst.code, table_lo.code, table_hi, VECTOR_UNIT);
}

void Assembler::vpermt2(Zmm table_dst, Zmm index, const Mem& table_hi)
{
    counted(false);
    // EVEX.512.66.0F38.W0 7E /r (vpermt2d).
    evex_rm(2, PP_66, false, false, 0x7E, table_dst.code, index.code, table_hi, VECTOR_UNIT);
}

void Assembler::vshldv(Zmm dst, Zmm lo, Zmm count)
{
    counted(false);
    // EVEX.512.66.0F38.W0 71 /r (vpshldvd).
    evex_rr(2, PP_66, false, 0x71, dst.code, lo.code, count.code);
}

void Assembler::vternlog_broadcast(Zmm dst, Zmm b, const Mem& word, int truth)
{
    counted(false);
    // EVEX.512.66.0F3A.W0 25 /r ib (vpternlogd); the immediate follows the
    // displacement, which a rip operand would count wrong.
    evex_rm(3, PP_66, false, true, 0x25, dst.code, b.code, word, WORD_UNIT);
    byte(static_cast<unsigned>(truth) & 0xFFu);
}

void Assembler::vinsert_high(Zmm dst, Zmm src, const Mem& half)
{
    counted(false);
    // EVEX.512.66.0F3A.W0 3A /r ib; a rip operand would count wrong, as above.
    evex_rm(3, PP_66, false, false, 0x3A, dst.code, src.code, half, HALF_UNIT);
    byte(1);
}

void Assembler::vshuffle128(Zmm dst, Zmm a, Zmm b, int quarters)
{
    counted(false);
    // EVEX.512.66.0F3A.W0 43 /r ib.
    evex_rr(3, PP_66, false, 0x43, dst.code, a.code, b.code);
    byte(static_cast<unsigned>(quarters) & 0xFFu);
}
