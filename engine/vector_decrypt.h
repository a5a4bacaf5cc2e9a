// Decryption of many blocks at once. In cipher-block chaining every stored
// block decrypts on its own (only the xor with the block before it links
// them), so one decryption program runs over 8 to 32 blocks together, one
// block per vector lane.
#pragma once

#include <cstddef>
#include <cstdint>

#include "block_program.h"

enum class VectorIsa {
    VEC128,  // 128-bit vectors: SSE2 on x86-64, NEON on ARM, whatever the compiler has elsewhere
    AVX2,    // 256-bit vectors on x86 processors that have AVX2
};

// True when the kernel for isa is built in and the processor runs it.
bool vector_isa_available(VectorIsa isa);

// Cipher-block chaining over count blocks of program.words little-endian
// words: plain block i = D(stored block i) ^ the stored block before it, chain
// for the first; chain ends as the last stored block. plain must not overlap
// stored. The isa must be available; lanes is 8, 16 or 32.
void vector_decrypt_blocks(const BlockProgram& decryption, VectorIsa isa, int lanes, const unsigned char* stored,
                           unsigned char* plain, std::size_t count, std::uint32_t* chain);
