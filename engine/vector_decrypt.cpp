#include "vector_decrypt.h"

#include "vector_decrypt_avx2.h"

#if defined(__GNUC__)
#include "vector_kernel.h"

namespace {

typedef std::uint32_t Vec128 __attribute__((vector_size(16)));

// T per lane, one load of P for each lane: 128-bit instruction sets before
// SSSE3 have no lane permute.
struct LaneTable {
    const std::uint32_t* P;

    Vec128 lookup(Vec128 index) const
    {
        Vec128 out = {};
        for (int l = 0; l < 4; ++l)
            out[l] = P[index[l] & 31u];
        return out;
    }
};

template <int G>
void decrypt_with(const BlockProgram& decryption, const unsigned char* stored, unsigned char* plain,
                  std::size_t count, std::uint32_t* chain)
{
    const LaneTable table{decryption.P};
    VectorKernel<Vec128, G, LaneTable>::decrypt_blocks(decryption, table, stored, plain, count, chain);
}

}  // namespace
#endif

bool vector_isa_available(VectorIsa isa)
{
    switch (isa) {
    case VectorIsa::VEC128:
#if defined(__GNUC__)
        return true;
#else
        return false;
#endif
    case VectorIsa::AVX2:
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
        return avx2_kernel_built() && __builtin_cpu_supports("avx2");
#else
        return false;
#endif
    }
    return false;
}

void vector_decrypt_blocks(const BlockProgram& decryption, VectorIsa isa, int lanes, const unsigned char* stored,
                           unsigned char* plain, std::size_t count, std::uint32_t* chain)
{
    if (isa == VectorIsa::AVX2) {
        decrypt_blocks_avx2(decryption, lanes, stored, plain, count, chain);
        return;
    }
#if defined(__GNUC__)
    switch (lanes) {
    case 8: decrypt_with<2>(decryption, stored, plain, count, chain); break;
    case 16: decrypt_with<4>(decryption, stored, plain, count, chain); break;
    default: decrypt_with<8>(decryption, stored, plain, count, chain); break;
    }
#endif
}
