// The block transform of one key and one direction as a straight-line program
// over registers, compiled once from the description. Every round's key word
// is fixed, so the parts of F that depend only on the key are constants; what
// remains is a short list of operations on the data word per round. The
// interpreter and the multi-block decryption run these programs; they give
// exactly E and D of the reference evaluator.
#pragma once

#include <cstdint>

#include "core/cipher_desc.h"

enum class Direction { ENCRYPT, DECRYPT };

// Operations of a program. Register forms read registers a and b; immediate
// forms take their right (or, where named, left) operand from imm. Every
// form computes exactly the operator of the block transform it stands for.
enum ProgOp : std::uint8_t {
    PROG_X,     // dst = a ^ b
    PROG_M,     // dst = a * b + 1
    PROG_A,     // dst = a + b
    PROG_S,     // dst = a - b
    PROG_T,     // dst = a ^ P[b & 31]
    PROG_R,     // dst = (a << n) | (a >> (31 - n)), n = b & 31
    PROG_XI,    // dst = a ^ imm          (also T with a constant index)
    PROG_MI,    // dst = a * imm + 1
    PROG_AI,    // dst = a + imm          (also S with a constant right operand)
    PROG_RI,    // dst = R(a, imm), imm already reduced to 0..31
    PROG_SK,    // dst = imm - b          (S with a constant left operand)
    PROG_TK,    // dst = imm ^ P[b & 31]  (T with a constant left operand)
    PROG_RK,    // dst = R(imm, b)        (R with a constant left operand)
    // The end of a round: F = k ^ root, mixed into the word that receives it.
    // b is the root's register, imm the key word (with any constant that the
    // root's last operation xored in).
    PROG_MIX_X,  // dst = a ^ (b ^ imm)
    PROG_MIX_A,  // dst = a + (b ^ imm)
    PROG_MIX_S,  // dst = a - (b ^ imm)
    PROG_END,
    PROG_OP_COUNT
};

// Which operands each operation reads: register forms read a and b, an
// immediate form the operand that imm does not stand for, and a mix both (b
// is the root of F). The closing PROG_END reads nothing.
struct ProgReads {
    bool a;
    bool b;
};

inline constexpr ProgReads PROG_READS[PROG_OP_COUNT] = {
    {true, true},    // PROG_X
    {true, true},    // PROG_M
    {true, true},    // PROG_A
    {true, true},    // PROG_S
    {true, true},    // PROG_T
    {true, true},    // PROG_R
    {true, false},   // PROG_XI
    {true, false},   // PROG_MI
    {true, false},   // PROG_AI
    {true, false},   // PROG_RI
    {false, true},   // PROG_SK
    {false, true},   // PROG_TK
    {false, true},   // PROG_RK
    {true, true},    // PROG_MIX_X
    {true, true},    // PROG_MIX_A
    {true, true},    // PROG_MIX_S
    {false, false},  // PROG_END
};

inline bool reads_a(int op)
{
    return PROG_READS[op].a;
}

inline bool reads_b(int op)
{
    return PROG_READS[op].b;
}

struct ProgInstr {
    std::uint8_t op;
    std::uint8_t dst;
    std::uint8_t a;
    std::uint8_t b;
    std::uint32_t imm;
};

// Registers 0 .. words - 1 hold the block words; the rest are temporaries of
// a round. Register r of block word i starts as word i. The steps' word moves
// only rename registers, so after the last round word i is in out_map[i].
inline constexpr int MAX_PROGRAM_REGS = 64;

struct BlockProgram {
    int words;
    int regs;         // registers used, words included
    int rounds;
    int length;       // instructions, the closing PROG_END not counted
    ProgInstr* code;  // length + 1 instructions, owned
    std::uint8_t out_map[MAX_WORDS];
    std::uint32_t P[32];
};

// Compiles the transform of one direction. False when memory runs out; the
// program then owns nothing.
[[nodiscard]] bool compile_program(const CipherDesc& desc, Direction direction, BlockProgram& program);

// Releases the code; tolerates a program that was never compiled.
void free_program(BlockProgram& program);
