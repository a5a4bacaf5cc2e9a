// The portable way to run a block program: one block at a time, one
// operation after the other.
#pragma once

#include <cstdint>

#include "block_program.h"

// Runs the program on one block of program.words words, in place.
void run_program(const BlockProgram& program, std::uint32_t* block);
