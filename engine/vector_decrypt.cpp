/*
 * Sends a multi-block decryption to the AVX2 or the 128-bit kernel by isa alone;
 * vector_decrypt_blocks does not check availability itself, so callers ask vector_isa_available
 * first.
 */
#include "vector_decrypt.h"

#include "vector_kernels.h"

bool vector_isa_available(VectorIsa isa)
{
    return isa == VectorIsa::VEC128 || avx2_kernel_available();
}

void vector_decrypt_blocks(const BlockProgram& decryption, VectorIsa isa, int lanes, const unsigned char* stored,
                           unsigned char* plain, std::size_t count, std::uint32_t* chain)
{
    if (isa == VectorIsa::AVX2)
        decrypt_blocks_avx2(decryption, lanes, stored, plain, count, chain);
    else
        decrypt_blocks_128(decryption, lanes, stored, plain, count, chain);
}
