// The AVX2 kernel of the multi-block decryption, in a translation unit of its
// own that is compiled for AVX2; only vector_decrypt.cpp calls it, after it
// has checked that the processor has AVX2.
#pragma once

#include <cstddef>
#include <cstdint>

#include "block_program.h"

// False when this build has no AVX2 kernel (not x86, or a compiler without
// the instruction set).
bool avx2_kernel_built();

void decrypt_blocks_avx2(const BlockProgram& decryption, int lanes, const unsigned char* stored,
                         unsigned char* plain, std::size_t count, std::uint32_t* chain);
