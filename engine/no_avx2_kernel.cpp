// The engine of a build without the AVX2 kernel (another processor, or a
// compiler without AVX2): the path is never available, so never run.
#include "vector_kernels.h"

bool avx2_kernel_available()
{
    return false;
}

void run_blocks_avx2(const BlockProgram&, int, const unsigned char*, unsigned char*, std::size_t, std::uint32_t*)
{
}
