// One program run over many blocks at once, one block per vector lane, 8 to
// 32 blocks together. In cipher-block chaining every stored block decrypts
// on its own (only the xor with the block before it links them), so the
// decryption of a chain runs here, and so do both directions over blocks
// that have nothing to do with one another.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/compiler/block_program.h"

enum class VectorIsa {
    VEC128,  // 128-bit vectors: SSE2 on x86-64, NEON on ARM, whatever the compiler has elsewhere
    AVX2,    // 256-bit vectors on x86 processors that have AVX2
};

// True when the kernel for isa is built in and the processor runs it.
bool vector_isa_available(VectorIsa isa);

// The program over count blocks of program.words little-endian words: out
// block i = the program run on in block i, and with a chain ^ the in block
// before it, chain for the first, as a decryption chains them; chain then
// ends as the last in block, and out must not overlap in. Without a chain
// (null) out may be in. The isa must be available; lanes is 8, 16 or 32.
void vector_run_blocks(const BlockProgram& program, VectorIsa isa, int lanes, const unsigned char* in,
                       unsigned char* out, std::size_t count, std::uint32_t* chain);
