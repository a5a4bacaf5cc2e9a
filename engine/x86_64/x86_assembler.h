// The few x86-64 instruction forms that the native code generator needs,
// encoded into a buffer of fixed capacity: 32-bit integer operations on the
// general registers, the 64-bit pointer arithmetic of the loops, and the
// AVX2 operations on 256-bit registers. Nothing here knows the cipher.
#pragma once

#include <cstddef>
#include <cstdint>

// General registers by their encoding number; the 256-bit registers are
// numbered 0..15 the same way.
enum Gpr : int {
    RAX, RCX, RDX, RBX, RSP, RBP, RSI, RDI, R8, R9, R10, R11, R12, R13, R14, R15,
};

inline constexpr int NO_REG = -1;

// A memory operand: base + index * scale + disp, or, with rip set, a place
// `disp` bytes from the start of the data that lies in front of the code.
struct Mem {
    int base;
    int index;
    int scale;
    std::int32_t disp;
    bool rip;
};

inline Mem at(int base, std::int32_t disp)
{
    return {base, NO_REG, 1, disp, false};
}

inline Mem at_index(int base, int index, int scale, std::int32_t disp)
{
    return {base, index, scale, disp, false};
}

// A place in the data area, which the mapping puts `data_size` bytes in
// front of the code (see Assembler::data_size).
inline Mem data_at(std::int32_t offset)
{
    return {NO_REG, NO_REG, 1, offset, true};
}

enum AluOp : int { ALU_ADD, ALU_OR, ALU_AND = 4, ALU_SUB, ALU_XOR, ALU_CMP };
enum ShiftOp : int { SHIFT_LEFT = 4, SHIFT_RIGHT = 5 };
enum VecOp : int { VEC_XOR, VEC_ADD, VEC_SUB, VEC_OR, VEC_AND, VEC_MUL, VEC_SHL_VAR, VEC_SHR_VAR, VEC_PERM, VEC_CMPEQ };

struct Assembler {
    unsigned char* code;
    std::size_t capacity;
    std::size_t length;
    std::size_t data_size;  // bytes of data in front of the code, for rip operands
    bool overflow;          // set when an instruction did not fit; the code is then unusable

    // 32-bit operations on general registers.
    void mov(int dst, int src);
    void mov_imm(int dst, std::uint32_t imm);
    void load(int dst, const Mem& m);
    void store(const Mem& m, int src);
    void alu(AluOp op, int dst, int src);
    void alu_mem(AluOp op, int dst, const Mem& m);
    void alu_imm(AluOp op, int dst, std::uint32_t imm);
    void imul(int dst, int src);
    void imul_imm(int dst, int src, std::uint32_t imm);
    void shift_imm(ShiftOp op, int dst, int count);
    void neg(int dst);
    void bit_not(int dst);
    void lea(int dst, const Mem& m);
    void shlx(int dst, int src, int count);  // BMI2: shifts by count & 31
    void shrx(int dst, int src, int count);

    // 64-bit forms for pointers.
    void mov64(int dst, int src);
    void load64(int dst, const Mem& m);
    void store64(const Mem& m, int src);
    void alu64_imm(AluOp op, int dst, std::uint32_t imm);
    void alu64_mem(AluOp op, int dst, const Mem& m);
    void lea64(int dst, const Mem& m);
    void push(int reg);
    void pop(int reg);
    void ret();
    // A jump back to `target` (an offset in the code) when the last compare
    // found its operands different.
    void jne_back(std::size_t target);

    // AVX2 on 256-bit registers.
    void vload(int dst, const Mem& m);
    void vstore(const Mem& m, int src);
    void vop(VecOp op, int dst, int a, int b);  // dst = a op b; VEC_PERM: dst = b permuted by the indices in a
    void vop_mem(VecOp op, int dst, int a, const Mem& b);
    void vshift_imm(ShiftOp op, int dst, int src, int count);
    void vbroadcast(int dst, const Mem& m);
    void vblend(int dst, int a, int b, int mask);  // per lane: b where mask's sign bit is set, else a
    void vzeroupper();

private:
    void byte(unsigned value);
    void dword(std::uint32_t value);
    // An immediate operand: one byte when it fits a signed byte (the caller
    // picks the matching opcode), else four.
    void immediate(std::uint32_t value);
    void rex(bool wide, int reg, int index, int base);
    void modrm_reg(int reg, int rm);
    void modrm_mem(int reg, const Mem& m);
    void vex(int map, int pp, bool wide, bool l256, int reg, int vvvv, int index, int base);
    void vex_rr(int map, int pp, bool wide, int opcode, int reg, int vvvv, int rm);
    void vex_rm(int map, int pp, bool wide, int opcode, int reg, int vvvv, const Mem& m);
    void vex_rr_scalar(int map, int pp, int opcode, int reg, int vvvv, int rm);
};
