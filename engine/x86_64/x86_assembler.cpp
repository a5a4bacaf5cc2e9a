#include "x86_assembler.h"

#include "x86_encoding.h"

namespace {

// The digit of an ALU operation in the opcode extension of its immediate
// form (83 /digit, 81 /digit); its register form's opcode is digit * 8 + 3.
int alu_digit(AluOp op)
{
    switch (op) {
    case ALU_ADD: return 0;
    case ALU_OR: return 1;
    case ALU_AND: return 4;
    case ALU_SUB: return 5;
    case ALU_XOR: return 6;
    case ALU_CMP: return 7;
    }
    return 0;
}

unsigned alu_opcode(AluOp op)
{
    return static_cast<unsigned>(alu_digit(op)) * 8u + 3u;
}

}  // namespace

using namespace x86_encoding;

Assembler::VecCode Assembler::vec_code(VecOp op)
{
    switch (op) {
    case VEC_XOR: return {1, 0xEF, false};
    case VEC_ADD: return {1, 0xFE, false};
    case VEC_SUB: return {1, 0xFA, false};
    case VEC_OR: return {1, 0xEB, false};
    case VEC_AND: return {1, 0xDB, false};
    case VEC_MUL: return {2, 0x40, false};
    case VEC_SHL_VAR: return {2, 0x47, false};
    case VEC_SHR_VAR: return {2, 0x45, false};
    case VEC_PERM: return {2, 0x36, false};
    case VEC_UNPACK_LO32: return {1, 0x62, false};
    case VEC_UNPACK_HI32: return {1, 0x6A, false};
    case VEC_UNPACK_LO64: return {1, 0x6C, true};
    case VEC_UNPACK_HI64: return {1, 0x6D, true};
    case VEC_ANDN: return {1, 0xDF, false};
    }
    return {1, 0xEF, false};
}

void Assembler::counted(bool move)
{
    ++counts.instructions;
    if (move)
        ++counts.moves;
}

void Assembler::byte(unsigned value)
{
    // Once the buffer is full, `length` stays at the capacity and further bytes are dropped, so
    // nothing is written past the end.
    if (length >= capacity) {
        overflow = true;
        return;
    }
    code[length++] = static_cast<unsigned char>(value);
}

void Assembler::dword(std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        byte((value >> (8 * i)) & 0xFFu);
}

void Assembler::immediate(std::uint32_t value)
{
    if (fits8(static_cast<std::int32_t>(value)))
        byte(value & 0xFFu);
    else
        dword(value);
}

// The bits are W, R, X and B from high to low: reg 9 with base 12 gives 0x45. A prefix with none
// of them set is left out, which movzx_byte cannot accept and so builds its own.
void Assembler::rex(bool wide, int reg, int index, int base)
{
    const unsigned r = 0x40u | (wide ? 8u : 0u) | static_cast<unsigned>(high(reg) << 2 | high(index) << 1 | high(base));
    if (r != 0x40u)
        byte(r);
}

void Assembler::modrm_reg(int reg, int rm)
{
    byte(0xC0u | static_cast<unsigned>(low3(reg) << 3 | low3(rm)));
}

void Assembler::modrm_mem(int reg, const Mem& m, int disp_unit)
{
    const unsigned r = static_cast<unsigned>(low3(reg) << 3);
    if (m.rip) {
        byte(0x05u | r);
        // The displacement counts from the end of the instruction, which this
        // field ends: the data lies data_size bytes in front of the code.
        const std::int64_t next = static_cast<std::int64_t>(length) + 4;
        dword(static_cast<std::uint32_t>(m.disp - static_cast<std::int64_t>(data_size) - next));
        return;
    }
    if (m.base == NO_REG) {
        // No base: SIB with base 101 and mod 00 takes a four-byte displacement.
        const unsigned ss = m.scale == 8 ? 3u : m.scale == 4 ? 2u : m.scale == 2 ? 1u : 0u;
        byte(r | 0x04u);
        byte(ss << 6 | static_cast<unsigned>(low3(m.index) << 3) | 0x05u);
        dword(static_cast<std::uint32_t>(m.disp));
        return;
    }
    // rbp and r13 as a base always need a displacement.
    const bool need_disp = m.disp != 0 || low3(m.base) == RBP.code;
    const bool short_disp = m.disp % disp_unit == 0 && fits8(m.disp / disp_unit);
    const unsigned mod = !need_disp ? 0x00u : short_disp ? 0x40u : 0x80u;
    if (m.index != NO_REG) {
        const unsigned ss = m.scale == 8 ? 3u : m.scale == 4 ? 2u : m.scale == 2 ? 1u : 0u;
        byte(mod | r | 0x04u);
        byte(ss << 6 | static_cast<unsigned>(low3(m.index) << 3 | low3(m.base)));
    } else if (low3(m.base) == RSP.code) {
        // rsp and r12 as a base take a SIB byte without index.
        byte(mod | r | 0x04u);
        byte(0x24u);
    } else {
        byte(mod | r | static_cast<unsigned>(low3(m.base)));
    }
    if (mod == 0x40u)
        byte(static_cast<unsigned>(m.disp / disp_unit) & 0xFFu);
    else if (mod == 0x80u)
        dword(static_cast<std::uint32_t>(m.disp));
}

// The opcode decides which field is the destination: 0x89 writes `rm`, while the ALU opcodes used
// here write `reg`. For shift, neg and bit_not, `reg` is an opcode extension below 8 and sets no
// prefix bit.
void Assembler::rr(bool wide, unsigned opcode, int reg, int rm)
{
    rex(wide, reg, NO_REG, rm);
    byte(opcode);
    modrm_reg(reg, rm);
}

void Assembler::rm(bool wide, unsigned opcode, int reg, const Mem& m)
{
    rex(wide, reg, m.index, m.base);
    byte(opcode);
    modrm_mem(reg, m);
}

// The opcode and `immediate` must apply the same size test, or the processor would take a wrong
// number of bytes. With `wide` the value is sign-extended to 64 bits, so 0xFFFFFFE0 acts as -32.
void Assembler::group_imm(bool wide, int ext, int dst, std::uint32_t imm)
{
    rex(wide, NO_REG, NO_REG, dst);
    const auto s = static_cast<std::int32_t>(imm);
    byte(fits8(s) ? 0x83 : 0x81);
    modrm_reg(ext, dst);
    immediate(imm);
}

void Assembler::mov(Gpr32 dst, Gpr32 src)
{
    counted(true);
    rr(false, 0x89, src.code, dst.code);
}

// Zero also takes the full four-byte immediate; unlike a xor of the register with itself, this
// leaves the flags alone.
void Assembler::mov(Gpr32 dst, std::uint32_t imm)
{
    counted(false);
    rex(false, NO_REG, NO_REG, dst.code);
    byte(0xB8u + static_cast<unsigned>(low3(dst.code)));
    dword(imm);
}

void Assembler::mov(Gpr32 dst, const Mem& m)
{
    counted(false);
    rm(false, 0x8B, dst.code, m);
}

void Assembler::mov(const Mem& m, Gpr32 src)
{
    counted(false);
    rm(false, 0x89, src.code, m);
}

void Assembler::alu(AluOp op, Gpr32 dst, Gpr32 src)
{
    counted(false);
    rr(false, alu_opcode(op), dst.code, src.code);
}

void Assembler::alu(AluOp op, Gpr32 dst, const Mem& m)
{
    counted(false);
    rm(false, alu_opcode(op), dst.code, m);
}

void Assembler::alu(AluOp op, Gpr32 dst, std::uint32_t imm)
{
    counted(false);
    group_imm(false, alu_digit(op), dst.code, imm);
}

void Assembler::imul(Gpr32 dst, Gpr32 src)
{
    counted(false);
    rex(false, dst.code, NO_REG, src.code);
    byte(0x0F);
    byte(0xAF);
    modrm_reg(dst.code, src.code);
}

void Assembler::imul(Gpr32 dst, const Mem& m)
{
    counted(false);
    rex(false, dst.code, m.index, m.base);
    byte(0x0F);
    byte(0xAF);
    modrm_mem(dst.code, m);
}

void Assembler::imul(Gpr32 dst, Gpr32 src, std::uint32_t imm)
{
    counted(false);
    rr(false, fits8(static_cast<std::int32_t>(imm)) ? 0x6B : 0x69, dst.code, src.code);
    immediate(imm);
}

void Assembler::shift(ShiftOp op, Gpr32 dst, int count)
{
    counted(false);
    rr(false, 0xC1, op == SHIFT_LEFT ? 4 : 5, dst.code);
    byte(static_cast<unsigned>(count) & 31u);
}

void Assembler::neg(Gpr32 dst)
{
    counted(false);
    rr(false, 0xF7, 3, dst.code);
}

void Assembler::bit_not(Gpr32 dst)
{
    counted(false);
    rr(false, 0xF7, 2, dst.code);
}

void Assembler::lea(Gpr32 dst, const Mem& m)
{
    counted(false);
    rm(false, 0x8D, dst.code, m);
}

// The count goes into vvvv and the source into rm. shrx shares opcode 0xF7 and differs only in its
// pp value.
void Assembler::shlx(Gpr32 dst, Gpr32 src, Gpr32 count)
{
    counted(false);
    vex_rr_scalar(2, PP_66, 0xF7, dst.code, count.code, src.code);
}

void Assembler::shrx(Gpr32 dst, Gpr32 src, Gpr32 count)
{
    counted(false);
    vex_rr_scalar(2, PP_F2, 0xF7, dst.code, count.code, src.code);
}

void Assembler::andn(Gpr32 dst, Gpr32 inverted, Gpr32 src)
{
    counted(false);
    vex_rr_scalar(2, 0, 0xF2, dst.code, inverted.code, src.code);
}

void Assembler::bzhi(Gpr32 dst, Gpr32 src, Gpr32 index)
{
    counted(false);
    vex_rr_scalar(2, 0, 0xF5, dst.code, index.code, src.code);
}

// From esi to eax this gives 40 0F B6 C6; without the otherwise empty 40 the processor would read
// dh.
void Assembler::movzx_byte(Gpr32 dst, Gpr32 src)
{
    counted(false);
    // 0F B6 /r. Without a REX prefix, byte registers 4 to 7 are ah, ch, dh
    // and bh; with any REX prefix they are spl, bpl, sil and dil.
    if (high(dst.code) != 0 || high(src.code) != 0 || src.code >= 4)
        byte(0x40u | static_cast<unsigned>(high(dst.code) << 2 | high(src.code)));
    byte(0x0F);
    byte(0xB6);
    modrm_reg(dst.code, src.code);
}

void Assembler::mov(Gpr64 dst, Gpr64 src)
{
    counted(true);
    rr(true, 0x89, src.code, dst.code);
}

void Assembler::mov(Gpr64 dst, const Mem& m)
{
    counted(false);
    rm(true, 0x8B, dst.code, m);
}

void Assembler::mov(const Mem& m, Gpr64 src)
{
    counted(false);
    rm(true, 0x89, src.code, m);
}

void Assembler::alu(AluOp op, Gpr64 dst, std::uint32_t imm)
{
    counted(false);
    group_imm(true, alu_digit(op), dst.code, imm);
}

void Assembler::alu(AluOp op, Gpr64 dst, const Mem& m)
{
    counted(false);
    rm(true, alu_opcode(op), dst.code, m);
}

void Assembler::lea(Gpr64 dst, const Mem& m)
{
    counted(false);
    rm(true, 0x8D, dst.code, m);
}

void Assembler::rorx(Gpr64 dst, Gpr64 src, int count)
{
    counted(false);
    // VEX.LZ.F2.0F3A.W1 F0 /r ib.
    vex(3, PP_F2, true, false, dst.code, 0, NO_REG, src.code);
    byte(0xF0);
    modrm_reg(dst.code, src.code);
    byte(static_cast<unsigned>(count) & 63u);
}

// Push and pop are 64 bits wide by default and need no W bit; r12 is pushed as 41 54.
void Assembler::push(Gpr64 reg)
{
    counted(false);
    rex(false, NO_REG, NO_REG, reg.code);
    byte(0x50u + static_cast<unsigned>(low3(reg.code)));
}

void Assembler::pop(Gpr64 reg)
{
    counted(false);
    rex(false, NO_REG, NO_REG, reg.code);
    byte(0x58u + static_cast<unsigned>(low3(reg.code)));
}

void Assembler::ret()
{
    counted(false);
    byte(0xC3);
}

// The distance counts from the end of the jump: with the field at offset 100 and target 20 it is
// 20 - 104 = -84. Nothing emitted between the compare and this jump may change the flags.
void Assembler::jne_back(std::size_t target)
{
    counted(false);
    byte(0x0F);
    byte(0x85);
    const std::int64_t next = static_cast<std::int64_t>(length) + 4;
    dword(static_cast<std::uint32_t>(static_cast<std::int64_t>(target) - next));
}

// R, X, B and vvvv are stored inverted, so an unused vvvv passed as 0 becomes the required 1111.
// The short form has room for R only and implies map 1 with W clear: reg 9, vvvv 1, 256 bits and
// PP_66 give C5 75.
void Assembler::vex(int map, int pp, bool wide, bool l256, int reg, int vvvv, int index, int base)
{
    if (map == 1 && !wide && high(index) == 0 && high(base) == 0) {
        // The two-byte form, one byte shorter, when it can say the same.
        byte(0xC5);
        byte(static_cast<unsigned>((high(reg) ^ 1) << 7 | ((~vvvv & 15) << 3) | (l256 ? 4 : 0) | pp));
        return;
    }
    byte(0xC4);
    byte(static_cast<unsigned>((high(reg) ^ 1) << 7 | (high(index) ^ 1) << 6 | (high(base) ^ 1) << 5 | map));
    byte(static_cast<unsigned>((wide ? 0x80 : 0) | ((~vvvv & 15) << 3) | (l256 ? 4 : 0) | pp));
}

void Assembler::vex_rr(int map, int pp, bool wide, int opcode, int reg, int vvvv, int rm)
{
    vex(map, pp, wide, true, reg, vvvv, NO_REG, rm);
    byte(static_cast<unsigned>(opcode));
    modrm_reg(reg, rm);
}

void Assembler::vex_rm(int map, int pp, bool wide, int opcode, int reg, int vvvv, const Mem& m)
{
    vex(map, pp, wide, true, reg, vvvv, m.index, m.base);
    byte(static_cast<unsigned>(opcode));
    modrm_mem(reg, m);
}

// The general-register instructions need the 256-bit flag clear; W clear makes them 32 bits wide.
void Assembler::vex_rr_scalar(int map, int pp, int opcode, int reg, int vvvv, int rm)
{
    vex(map, pp, false, false, reg, vvvv, NO_REG, rm);
    byte(static_cast<unsigned>(opcode));
    modrm_reg(reg, rm);
}

// This is the unaligned move (vmovdqu), so the address needs no 32-byte alignment.
void Assembler::vmov(Ymm dst, const Mem& m)
{
    counted(false);
    vex_rm(1, PP_F3, false, 0x6F, dst.code, 0, m);
}

void Assembler::vmov(const Mem& m, Ymm src)
{
    counted(false);
    vex_rm(1, PP_F3, false, 0x7F, src.code, 0, m);
}

// `a` goes into vvvv and `b` into rm, the only place that can be memory. In the variable shifts
// `b` holds the counts, and a count of 32 or more gives zero, where shlx would wrap it.
void Assembler::vop(VecOp op, Ymm dst, Ymm a, Ymm b)
{
    counted(false);
    const VecCode c = vec_code(op);
    vex_rr(c.map, PP_66, false, c.opcode, dst.code, a.code, b.code);
}

void Assembler::vop(VecOp op, Ymm dst, Ymm a, const Mem& b)
{
    counted(false);
    const VecCode c = vec_code(op);
    vex_rm(c.map, PP_66, false, c.opcode, dst.code, a.code, b);
}

// The reg field holds the extension, 6 or 2, not the ShiftOp value. Masking makes a count of 32 a
// plain copy, although the instruction itself would give zero for it.
void Assembler::vshift(ShiftOp op, Ymm dst, Ymm src, int count)
{
    counted(false);
    // VEX.256.66.0F 72 /6 (left) and /2 (right): the destination is vvvv.
    vex_rr(1, PP_66, false, 0x72, op == SHIFT_LEFT ? 6 : 2, dst.code, src.code);
    byte(static_cast<unsigned>(count) & 31u);
}

// The fourth register sits in the high nibble of a trailing byte: ymm15 becomes 0xF0.
void Assembler::vblend(Ymm dst, Ymm a, Ymm b, Ymm mask)
{
    counted(false);
    vex_rr(3, PP_66, false, 0x4A, dst.code, a.code, b.code);
    byte(static_cast<unsigned>(mask.code) << 4);
}

// For example, lanes 0xF0 takes the low four words from `a` and the high four from `b`.
void Assembler::vblend(Ymm dst, Ymm a, Ymm b, int lanes)
{
    counted(false);
    // VEX.256.66.0F3A.W0 02 /r ib (vpblendd).
    vex_rr(3, PP_66, false, 0x02, dst.code, a.code, b.code);
    byte(static_cast<unsigned>(lanes) & 0xFFu);
}

void Assembler::vmaskload(Ymm dst, Ymm mask, const Mem& m)
{
    counted(false);
    // VEX.256.66.0F38.W0 8C /r (vpmaskmovd ymm, ymm, m256).
    vex_rm(2, PP_66, false, 0x8C, dst.code, mask.code, m);
}

void Assembler::vmaskstore(const Mem& m, Ymm mask, Ymm src)
{
    counted(false);
    // VEX.256.66.0F38.W0 8E /r (vpmaskmovd m256, ymm, ymm).
    vex_rm(2, PP_66, false, 0x8E, src.code, mask.code, m);
}

// For example, 0x20 joins the low halves of `a` and `b`, and 0x31 their high halves. Bit 3 or bit
// 7 of `halves` would zero the matching half instead.
void Assembler::vperm128(Ymm dst, Ymm a, Ymm b, int halves)
{
    counted(false);
    // VEX.256.66.0F3A.W0 46 /r ib (vperm2i128).
    vex_rr(3, PP_66, false, 0x46, dst.code, a.code, b.code);
    byte(static_cast<unsigned>(halves) & 0xFFu);
}

// Clears the upper halves of the vector registers, so it belongs after the last use of a 256-bit
// value; it spares SSE code that runs later a transition penalty.
void Assembler::vzeroupper()
{
    counted(false);
    byte(0xC5);
    byte(0xF8);
    byte(0x77);
}
