// The multi-block decryption on 128-bit vectors of the compiler's vector
// extensions.
#include "vector_kernel.h"
#include "vector_kernels.h"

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

void decrypt_blocks_128(const BlockProgram& decryption, int lanes, const unsigned char* stored,
                        unsigned char* plain, std::size_t count, std::uint32_t* chain)
{
    switch (lanes) {
    case 8: decrypt_with<2>(decryption, stored, plain, count, chain); break;
    case 16: decrypt_with<4>(decryption, stored, plain, count, chain); break;
    default: decrypt_with<8>(decryption, stored, plain, count, chain); break;
    }
}
