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

// Blocks per kernel call that a kernel offers: 8, 16 or 32.
bool vector_lanes_supported(int lanes);

// out[i] = D(in[i]) ^ in[i - 1] for i = 0 .. count - 1, where chain stands for
// in[-1]; blocks are program.words host-order words. out is in itself or
// does not overlap it. The isa must be available and the lanes supported.
void vector_decrypt_cbc(const BlockProgram& decryption, VectorIsa isa, int lanes, const std::uint32_t* chain,
                        const std::uint32_t* in, std::uint32_t* out, std::size_t count);
