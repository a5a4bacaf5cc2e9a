// The block transform of one key and one direction as a straight-line program
// over registers, compiled once from the description. Every round's key word
// is fixed, so the parts of F that depend only on the key are constants; what
// remains is a short list of operations on the data word per round. The
// interpreter and the multi-block kernels run these programs; they give
// exactly E and D of the reference evaluator.
#pragma once

#include <cstdint>

#include "core/cipher_desc.h"
#include "program_costs.h"
#include "program_ops.h"

enum class Direction { ENCRYPT, DECRYPT };

struct ProgInstr {
    ProgOp op;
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

// Compiles the transform of one direction for code of the given costs
// (native_costs() for this build's engine). False when memory runs out; the
// program then owns nothing.
[[nodiscard]] bool compile_program(const CipherDesc& desc, Direction direction, const ProgramCosts& costs,
                                   BlockProgram& program);

// The encryption's pass `pass` alone, as a program that starts with block
// word i in register i (the words it hands back are in out_map, as ever)
// and with every word ready: the passes of a key that differ only in their
// constants give programs that differ only in their immediates, which code
// that loops over the passes reads from its data.
[[nodiscard]] bool compile_pass(const CipherDesc& desc, int pass, const ProgramCosts& costs, BlockProgram& program);

// Releases the code; tolerates a program that was never compiled.
void free_program(BlockProgram& program);
