// The kernels that run a program over many blocks, one translation unit
// each, compiled for their own instruction set; only vector_lanes.cpp calls
// them. The AVX2 kernel is built only for x86 by a compiler that has AVX2,
// and runs only after the processor has been checked.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/compiler/block_program.h"

// 128-bit vectors: SSE2 on x86-64, NEON on ARM, whatever the compiler has
// elsewhere. lanes is 8, 16 or 32; chain as for vector_run_blocks.
void run_blocks_128(const BlockProgram& program, int lanes, const unsigned char* in, unsigned char* out,
                    std::size_t count, std::uint32_t* chain);

// True when this build has the AVX2 kernel and the processor runs it.
bool avx2_kernel_available();

void run_blocks_avx2(const BlockProgram& program, int lanes, const unsigned char* in, unsigned char* out,
                     std::size_t count, std::uint32_t* chain);
