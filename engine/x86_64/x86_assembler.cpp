#include "x86_assembler.h"

namespace {

bool fits8(std::int64_t v)
{
    return v >= -128 && v <= 127;
}

int low3(int reg)
{
    return reg & 7;
}

int high(int reg)
{
    return reg >= 0 ? (reg >> 3) & 1 : 0;
}

// Where a vector operation's opcode lives: its opcode map (1 = 0F,
// 2 = 0F38) and the opcode byte. All are VEX.256.66 forms.
struct VecCode {
    int map;
    int opcode;
};

VecCode vec_code(VecOp op)
{
    switch (op) {
    case VEC_XOR: return {1, 0xEF};
    case VEC_ADD: return {1, 0xFE};
    case VEC_SUB: return {1, 0xFA};
    case VEC_OR: return {1, 0xEB};
    case VEC_AND: return {1, 0xDB};
    case VEC_CMPEQ: return {1, 0x76};
    case VEC_MUL: return {2, 0x40};
    case VEC_SHL_VAR: return {2, 0x47};
    case VEC_SHR_VAR: return {2, 0x45};
    case VEC_PERM: return {2, 0x36};
    }
    return {1, 0xEF};
}

constexpr int PP_66 = 1;
constexpr int PP_F3 = 2;
constexpr int PP_F2 = 3;

}  // namespace

void Assembler::byte(unsigned value)
{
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

void Assembler::modrm_mem(int reg, const Mem& m)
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
    // rbp and r13 as a base always need a displacement.
    const bool need_disp = m.disp != 0 || low3(m.base) == RBP;
    const unsigned mod = !need_disp ? 0x00u : fits8(m.disp) ? 0x40u : 0x80u;
    if (m.index != NO_REG) {
        const unsigned ss = m.scale == 8 ? 3u : m.scale == 4 ? 2u : m.scale == 2 ? 1u : 0u;
        byte(mod | r | 0x04u);
        byte(ss << 6 | static_cast<unsigned>(low3(m.index) << 3 | low3(m.base)));
    } else if (low3(m.base) == RSP) {
        // rsp and r12 as a base take a SIB byte without index.
        byte(mod | r | 0x04u);
        byte(0x24u);
    } else {
        byte(mod | r | static_cast<unsigned>(low3(m.base)));
    }
    if (mod == 0x40u)
        byte(static_cast<unsigned>(m.disp) & 0xFFu);
    else if (mod == 0x80u)
        dword(static_cast<std::uint32_t>(m.disp));
}

void Assembler::mov(int dst, int src)
{
    rex(false, src, NO_REG, dst);
    byte(0x89);
    modrm_reg(src, dst);
}

void Assembler::mov_imm(int dst, std::uint32_t imm)
{
    rex(false, NO_REG, NO_REG, dst);
    byte(0xB8u + static_cast<unsigned>(low3(dst)));
    dword(imm);
}

void Assembler::load(int dst, const Mem& m)
{
    rex(false, dst, m.index, m.base);
    byte(0x8B);
    modrm_mem(dst, m);
}

void Assembler::store(const Mem& m, int src)
{
    rex(false, src, m.index, m.base);
    byte(0x89);
    modrm_mem(src, m);
}

void Assembler::alu(AluOp op, int dst, int src)
{
    rex(false, dst, NO_REG, src);
    byte(static_cast<unsigned>(op) * 8u + 3u);
    modrm_reg(dst, src);
}

void Assembler::alu_mem(AluOp op, int dst, const Mem& m)
{
    rex(false, dst, m.index, m.base);
    byte(static_cast<unsigned>(op) * 8u + 3u);
    modrm_mem(dst, m);
}

void Assembler::alu_imm(AluOp op, int dst, std::uint32_t imm)
{
    rex(false, NO_REG, NO_REG, dst);
    const auto s = static_cast<std::int32_t>(imm);
    byte(fits8(s) ? 0x83 : 0x81);
    modrm_reg(op, dst);
    immediate(imm);
}

void Assembler::imul(int dst, int src)
{
    rex(false, dst, NO_REG, src);
    byte(0x0F);
    byte(0xAF);
    modrm_reg(dst, src);
}

void Assembler::imul_imm(int dst, int src, std::uint32_t imm)
{
    rex(false, dst, NO_REG, src);
    const auto s = static_cast<std::int32_t>(imm);
    byte(fits8(s) ? 0x6B : 0x69);
    modrm_reg(dst, src);
    immediate(imm);
}

void Assembler::shift_imm(ShiftOp op, int dst, int count)
{
    rex(false, NO_REG, NO_REG, dst);
    byte(0xC1);
    modrm_reg(op, dst);
    byte(static_cast<unsigned>(count) & 31u);
}

void Assembler::neg(int dst)
{
    rex(false, NO_REG, NO_REG, dst);
    byte(0xF7);
    modrm_reg(3, dst);
}

void Assembler::bit_not(int dst)
{
    rex(false, NO_REG, NO_REG, dst);
    byte(0xF7);
    modrm_reg(2, dst);
}

void Assembler::lea(int dst, const Mem& m)
{
    rex(false, dst, m.index, m.base);
    byte(0x8D);
    modrm_mem(dst, m);
}

void Assembler::shlx(int dst, int src, int count)
{
    vex_rr_scalar(2, PP_66, 0xF7, dst, count, src);
}

void Assembler::shrx(int dst, int src, int count)
{
    vex_rr_scalar(2, PP_F2, 0xF7, dst, count, src);
}

void Assembler::mov64(int dst, int src)
{
    rex(true, src, NO_REG, dst);
    byte(0x89);
    modrm_reg(src, dst);
}

void Assembler::load64(int dst, const Mem& m)
{
    rex(true, dst, m.index, m.base);
    byte(0x8B);
    modrm_mem(dst, m);
}

void Assembler::store64(const Mem& m, int src)
{
    rex(true, src, m.index, m.base);
    byte(0x89);
    modrm_mem(src, m);
}

void Assembler::alu64_imm(AluOp op, int dst, std::uint32_t imm)
{
    rex(true, NO_REG, NO_REG, dst);
    const auto s = static_cast<std::int32_t>(imm);
    byte(fits8(s) ? 0x83 : 0x81);
    modrm_reg(op, dst);
    immediate(imm);
}

void Assembler::alu64_mem(AluOp op, int dst, const Mem& m)
{
    rex(true, dst, m.index, m.base);
    byte(static_cast<unsigned>(op) * 8u + 3u);
    modrm_mem(dst, m);
}

void Assembler::lea64(int dst, const Mem& m)
{
    rex(true, dst, m.index, m.base);
    byte(0x8D);
    modrm_mem(dst, m);
}

void Assembler::push(int reg)
{
    rex(false, NO_REG, NO_REG, reg);
    byte(0x50u + static_cast<unsigned>(low3(reg)));
}

void Assembler::pop(int reg)
{
    rex(false, NO_REG, NO_REG, reg);
    byte(0x58u + static_cast<unsigned>(low3(reg)));
}

void Assembler::ret()
{
    byte(0xC3);
}

void Assembler::jne_back(std::size_t target)
{
    byte(0x0F);
    byte(0x85);
    const std::int64_t next = static_cast<std::int64_t>(length) + 4;
    dword(static_cast<std::uint32_t>(static_cast<std::int64_t>(target) - next));
}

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

void Assembler::vex_rr_scalar(int map, int pp, int opcode, int reg, int vvvv, int rm)
{
    vex(map, pp, false, false, reg, vvvv, NO_REG, rm);
    byte(static_cast<unsigned>(opcode));
    modrm_reg(reg, rm);
}

void Assembler::vload(int dst, const Mem& m)
{
    vex_rm(1, PP_F3, false, 0x6F, dst, 0, m);
}

void Assembler::vstore(const Mem& m, int src)
{
    vex_rm(1, PP_F3, false, 0x7F, src, 0, m);
}

void Assembler::vop(VecOp op, int dst, int a, int b)
{
    const VecCode c = vec_code(op);
    vex_rr(c.map, PP_66, false, c.opcode, dst, a, b);
}

void Assembler::vop_mem(VecOp op, int dst, int a, const Mem& b)
{
    const VecCode c = vec_code(op);
    vex_rm(c.map, PP_66, false, c.opcode, dst, a, b);
}

void Assembler::vshift_imm(ShiftOp op, int dst, int src, int count)
{
    // VEX.256.66.0F 72 /6 (left) and /2 (right): the destination is vvvv.
    vex_rr(1, PP_66, false, 0x72, op == SHIFT_LEFT ? 6 : 2, dst, src);
    byte(static_cast<unsigned>(count) & 31u);
}

void Assembler::vbroadcast(int dst, const Mem& m)
{
    vex_rm(2, PP_66, false, 0x58, dst, 0, m);
}

void Assembler::vblend(int dst, int a, int b, int mask)
{
    vex_rr(3, PP_66, false, 0x4A, dst, a, b);
    byte(static_cast<unsigned>(mask) << 4);
}

void Assembler::vzeroupper()
{
    byte(0xC5);
    byte(0xF8);
    byte(0x77);
}
