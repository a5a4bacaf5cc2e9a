// The few x86-64 instruction forms that the native code generator needs,
// encoded into a buffer of fixed capacity: 32-bit integer operations on the
// general registers, the 64-bit pointer arithmetic of the loops, and the
// AVX2 operations on 256-bit registers. Nothing here knows the cipher.
#pragma once

#include <cstddef>
#include <cstdint>

// Registers by kind: a general register as 32 or 64 bits, and a 256-bit
// vector register. Each holds its encoding number; an instruction takes its
// width from its operands, and a register of one kind does not convert to
// another.
struct Gpr32 {
    int code;
};
struct Gpr64 {
    int code;
};
struct Ymm {
    int code;
};
// A 512-bit vector register, zmm0 to zmm31 (AVX-512).
struct Zmm {
    int code;
};

inline constexpr Gpr64 RAX{0}, RCX{1}, RDX{2}, RBX{3}, RSP{4}, RBP{5}, RSI{6}, RDI{7}, R8{8}, R9{9}, R10{10},
    R11{11}, R12{12}, R13{13}, R14{14}, R15{15};
inline constexpr Gpr32 EAX{0}, ECX{1}, EDX{2}, EBX{3}, ESP{4}, EBP{5}, ESI{6}, EDI{7}, R8D{8}, R9D{9}, R10D{10},
    R11D{11}, R12D{12}, R13D{13}, R14D{14}, R15D{15};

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

inline Mem at(Gpr64 base, std::int32_t disp)
{
    return {base.code, NO_REG, 1, disp, false};
}

inline Mem at_index(Gpr64 base, Gpr64 index, int scale, std::int32_t disp)
{
    return {base.code, index.code, scale, disp, false};
}

// index * scale + disp without a base register (its displacement takes four
// bytes).
inline Mem scaled(Gpr64 index, int scale, std::int32_t disp)
{
    return {NO_REG, index.code, scale, disp, false};
}

// A place in the data area, which the mapping puts `data_size` bytes in
// front of the code (see Assembler::data_size).
inline Mem data_at(std::int32_t offset)
{
    return {NO_REG, NO_REG, 1, offset, true};
}

enum AluOp { ALU_ADD, ALU_OR, ALU_AND, ALU_SUB, ALU_XOR, ALU_CMP };
enum ShiftOp { SHIFT_LEFT, SHIFT_RIGHT };
// The unpacks interleave the low or high words (32) or quadwords (64) of
// each 128-bit half of a and b.
enum VecOp : int {
    VEC_XOR,
    VEC_ADD,
    VEC_SUB,
    VEC_OR,
    VEC_AND,
    VEC_MUL,
    VEC_SHL_VAR,
    VEC_SHR_VAR,
    VEC_PERM,
    VEC_UNPACK_LO32,
    VEC_UNPACK_HI32,
    VEC_UNPACK_LO64,
    VEC_UNPACK_HI64,
    VEC_ANDN  // dst = ~a & b
};

// What an assembler has emitted so far, whether it fitted or not.
struct EmitCounts {
    int instructions = 0;
    int moves = 0;  // register-to-register copies (mov r, r), the ones a better choice of registers can save
};

struct Assembler {
    unsigned char* code;
    std::size_t capacity;
    std::size_t length;
    std::size_t data_size;  // bytes of data in front of the code, for rip operands
    bool overflow;          // set when an instruction did not fit; the code is then unusable
    EmitCounts counts{};

    // 32-bit operations on general registers; mov also loads and stores.
    void mov(Gpr32 dst, Gpr32 src);
    void mov(Gpr32 dst, std::uint32_t imm);
    void mov(Gpr32 dst, const Mem& m);
    void mov(const Mem& m, Gpr32 src);
    void alu(AluOp op, Gpr32 dst, Gpr32 src);
    void alu(AluOp op, Gpr32 dst, const Mem& m);
    void alu(AluOp op, Gpr32 dst, std::uint32_t imm);
    void imul(Gpr32 dst, Gpr32 src);
    void imul(Gpr32 dst, const Mem& m);
    void imul(Gpr32 dst, Gpr32 src, std::uint32_t imm);
    void shift(ShiftOp op, Gpr32 dst, int count);
    void neg(Gpr32 dst);
    void bit_not(Gpr32 dst);
    void lea(Gpr32 dst, const Mem& m);
    void shlx(Gpr32 dst, Gpr32 src, Gpr32 count);  // BMI2: shifts by count & 31
    void shrx(Gpr32 dst, Gpr32 src, Gpr32 count);
    void andn(Gpr32 dst, Gpr32 inverted, Gpr32 src);  // BMI1: dst = ~inverted & src
    // BMI2: dst = src with the bits from the low byte of index up cleared.
    void bzhi(Gpr32 dst, Gpr32 src, Gpr32 index);
    // dst = the low byte of src, zero-extended.
    void movzx_byte(Gpr32 dst, Gpr32 src);

    // 64-bit forms for pointers.
    void mov(Gpr64 dst, Gpr64 src);
    void mov(Gpr64 dst, const Mem& m);
    void mov(const Mem& m, Gpr64 src);
    void alu(AluOp op, Gpr64 dst, std::uint32_t imm);
    void alu(AluOp op, Gpr64 dst, const Mem& m);
    void lea(Gpr64 dst, const Mem& m);
    // BMI2: dst = src rotated right by count (0 to 63), flags untouched.
    void rorx(Gpr64 dst, Gpr64 src, int count);
    void push(Gpr64 reg);
    void pop(Gpr64 reg);
    void ret();
    // A jump back to `target` (an offset in the code) when the last compare
    // found its operands different.
    void jne_back(std::size_t target);

    // AVX2 on 256-bit registers; vmov loads and stores.
    void vmov(Ymm dst, const Mem& m);
    void vmov(const Mem& m, Ymm src);
    void vop(VecOp op, Ymm dst, Ymm a, Ymm b);  // dst = a op b; VEC_PERM: dst = b permuted by the indices in a
    void vop(VecOp op, Ymm dst, Ymm a, const Mem& b);
    void vshift(ShiftOp op, Ymm dst, Ymm src, int count);
    void vblend(Ymm dst, Ymm a, Ymm b, Ymm mask);  // per lane: b where mask's sign bit is set, else a
    void vblend(Ymm dst, Ymm a, Ymm b, int lanes);  // per lane i: b where bit i of lanes is set, else a
    // Loads and stores of the lanes whose mask word has its sign bit set; the
    // others read as zero and are not written, and their memory is not touched.
    void vmaskload(Ymm dst, Ymm mask, const Mem& m);
    void vmaskstore(const Mem& m, Ymm mask, Ymm src);
    // Each 128-bit half of dst is the half of a (0, 1) or b (2, 3) that the
    // low (first half) and the high nibble (second half) of `halves` name.
    void vperm128(Ymm dst, Ymm a, Ymm b, int halves);
    void vzeroupper();

    // AVX-512 on 512-bit registers (x86_assembler_512.cpp), the same
    // operations as the AVX2 forms above; a memory operand of 64 bytes, or,
    // broadcast, one word given to all sixteen lanes.
    void vmov(Zmm dst, const Mem& m);
    void vmov(const Mem& m, Zmm src);
    void vmov(Zmm dst, Zmm src);
    void vop(VecOp op, Zmm dst, Zmm a, Zmm b);
    void vop(VecOp op, Zmm dst, Zmm a, const Mem& b);
    void vop_broadcast(VecOp op, Zmm dst, Zmm a, const Mem& word);
    void vbroadcast(Zmm dst, const Mem& word);
    void vshift(ShiftOp op, Zmm dst, Zmm src, int count);
    // index_dst = per lane word (index & 31) of the 32 words of table_lo
    // (0 to 15) and table_hi (16 to 31): vpermi2d.
    void vpermi2(Zmm index_dst, Zmm table_lo, Zmm table_hi);
    // The same with the upper 16 words read from memory.
    void vpermi2(Zmm index_dst, Zmm table_lo, const Mem& table_hi);
    // table_dst = per lane word (index & 31) of the 32 words of table_dst (0
    // to 15) and table_hi (16 to 31): vpermt2d.
    void vpermt2(Zmm table_dst, Zmm index, const Mem& table_hi);
    // dst = the upper word of (dst:lo) << (count & 31) per lane: vpshldvd
    // (VBMI2).
    void vshldv(Zmm dst, Zmm lo, Zmm count);
    // dst = the function `truth` of dst, b and c (their bits as 4, 2, 1),
    // c one word broadcast: vpternlogd. Reads no rip operand.
    void vternlog_broadcast(Zmm dst, Zmm b, const Mem& word, int truth);
    // dst = src with its upper 256 bits loaded from `half`: vinserti32x8.
    void vinsert_high(Zmm dst, Zmm src, const Mem& half);
    // Each 128-bit quarter of dst is one of a (quarters 0 and 1) or of b (2
    // and 3), as the four two-bit fields of `quarters` name them in turn:
    // vshufi32x4.
    void vshuffle128(Zmm dst, Zmm a, Zmm b, int quarters);

private:
    // The opcode map (1 = 0F, 2 = 0F38) and the opcode byte of a vector
    // operation, the same in its VEX.66 and EVEX.66 forms; quad: the EVEX
    // form sets W (it works on quadwords).
    struct VecCode {
        int map;
        int opcode;
        bool quad;
    };
    static VecCode vec_code(VecOp op);

    void counted(bool move);  // one more instruction, a move or not
    void byte(unsigned value);
    void dword(std::uint32_t value);
    // An immediate operand: one byte when it fits a signed byte (the caller
    // picks the matching opcode), else four.
    void immediate(std::uint32_t value);
    void rex(bool wide, int reg, int index, int base);
    void modrm_reg(int reg, int rm);
    // A one-byte displacement counts in units of `disp_unit` bytes (the
    // operand's size in AVX-512 forms).
    void modrm_mem(int reg, const Mem& m, int disp_unit = 1);
    // An instruction of one opcode byte on a register and a register or a
    // memory operand, and an immediate group (0x81/0x83 /ext).
    void rr(bool wide, unsigned opcode, int reg, int rm);
    void rm(bool wide, unsigned opcode, int reg, const Mem& m);
    void group_imm(bool wide, int ext, int dst, std::uint32_t imm);
    void vex(int map, int pp, bool wide, bool l256, int reg, int vvvv, int index, int base);
    void vex_rr(int map, int pp, bool wide, int opcode, int reg, int vvvv, int rm);
    void vex_rm(int map, int pp, bool wide, int opcode, int reg, int vvvv, const Mem& m);
    void vex_rr_scalar(int map, int pp, int opcode, int reg, int vvvv, int rm);
    void evex(int map, int pp, bool wide, bool broadcast, int reg, int vvvv, int x, int b);
    void evex_rr(int map, int pp, bool wide, int opcode, int reg, int vvvv, int rm);
    void evex_rm(int map, int pp, bool wide, bool broadcast, int opcode, int reg, int vvvv, const Mem& m, int unit);
};
