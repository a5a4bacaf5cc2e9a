// The portable way to run a block program: one block at a time, one
// operation after the other.
#pragma once

#include <cstdint>

#include "engine/compiler/block_program.h"

// One operation as the interpreter holds it: where the compiler takes labels
// as values, `code` is the address of the interpreter's code for op, so each
// operation jumps straight to the next one's code.
struct InterpreterOp {
    const void* code;
    ProgOp op;
    std::uint8_t dst;
    std::uint8_t a;
    std::uint8_t b;
    std::uint32_t imm;
};

struct InterpreterProgram {
    int words;
    InterpreterOp* ops;  // the program's operations and PROG_END, owned
    std::uint8_t out_map[MAX_WORDS];
    std::uint32_t P[32];
};

// Makes a compiled program ready to run; false when memory runs out, and the
// interpreter program then owns nothing.
[[nodiscard]] bool prepare_interpreter(const BlockProgram& program, InterpreterProgram& out);

// Releases the operations; tolerates a program that was never prepared.
void free_interpreter(InterpreterProgram& program);

// Runs the program on one block of program.words host-order words, in place.
void run_interpreter(const InterpreterProgram& program, std::uint32_t* block);
