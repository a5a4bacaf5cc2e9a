// A program over many blocks on AVX2, compiled for AVX2 (engine/CMakeLists.txt).
#include <immintrin.h>

#include "core/cpu_features.h"
#include "vector_kernel.h"
#include "vector_kernels.h"

namespace {

typedef std::uint32_t Vec256 __attribute__((vector_size(32)));

// T per lane from the 32 words of P held in four registers: vpermd picks by
// the low three index bits, two rounds of blends by bits 3 and 4 (moved to
// each lane's sign bit). On the development machines this beats a gather.
struct Avx2Table {
    __m256i p[4];

    explicit Avx2Table(const std::uint32_t* P)
    {
        for (int i = 0; i < 4; ++i)
            p[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(P + 8 * i));
    }

    Vec256 lookup(Vec256 index) const
    {
        const __m256i idx = reinterpret_cast<__m256i>(index);
        const __m256 bit3 = _mm256_castsi256_ps(_mm256_slli_epi32(idx, 28));
        const __m256 bit4 = _mm256_castsi256_ps(_mm256_slli_epi32(idx, 27));
        const __m256 e0 = _mm256_castsi256_ps(_mm256_permutevar8x32_epi32(p[0], idx));
        const __m256 e1 = _mm256_castsi256_ps(_mm256_permutevar8x32_epi32(p[1], idx));
        const __m256 e2 = _mm256_castsi256_ps(_mm256_permutevar8x32_epi32(p[2], idx));
        const __m256 e3 = _mm256_castsi256_ps(_mm256_permutevar8x32_epi32(p[3], idx));
        const __m256 low = _mm256_blendv_ps(e0, e1, bit3);
        const __m256 high = _mm256_blendv_ps(e2, e3, bit3);
        return reinterpret_cast<Vec256>(_mm256_castps_si256(_mm256_blendv_ps(low, high, bit4)));
    }
};

template <int G>
void run_with(const BlockProgram& program, const unsigned char* in, unsigned char* out, std::size_t count,
              std::uint32_t* chain)
{
    const Avx2Table table(program.P);
    VectorKernel<Vec256, G, Avx2Table>::run_blocks(program, table, in, out, count, chain);
}

}  // namespace

bool avx2_kernel_available()
{
    return cpu_has(CpuFeature::AVX2);
}

void run_blocks_avx2(const BlockProgram& program, int lanes, const unsigned char* in, unsigned char* out,
                     std::size_t count, std::uint32_t* chain)
{
    switch (lanes) {
    case 8: run_with<1>(program, in, out, count, chain); break;
    case 16: run_with<2>(program, in, out, count, chain); break;
    default: run_with<4>(program, in, out, count, chain); break;
    }
}
