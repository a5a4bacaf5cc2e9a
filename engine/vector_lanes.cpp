/*
 * Routes a program over many blocks to the kernel that isa names, passing lanes and a possibly
 * null chain through unchanged and without checking availability.
 */
#include "vector_lanes.h"

#include "vector_kernels.h"

bool vector_isa_available(VectorIsa isa)
{
    return isa == VectorIsa::VEC128 || avx2_kernel_available();
}

void vector_run_blocks(const BlockProgram& program, VectorIsa isa, int lanes, const unsigned char* in,
                       unsigned char* out, std::size_t count, std::uint32_t* chain)
{
    if (isa == VectorIsa::AVX2)
        run_blocks_avx2(program, lanes, in, out, count, chain);
    else
        run_blocks_128(program, lanes, in, out, count, chain);
}
