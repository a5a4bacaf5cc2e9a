// A program over many blocks on 128-bit vectors of the compiler's vector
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
void run_with(const BlockProgram& program, const unsigned char* in, unsigned char* out, std::size_t count,
              std::uint32_t* chain)
{
    const LaneTable table{program.P};
    VectorKernel<Vec128, G, LaneTable>::run_blocks(program, table, in, out, count, chain);
}

}  // namespace

void run_blocks_128(const BlockProgram& program, int lanes, const unsigned char* in, unsigned char* out,
                    std::size_t count, std::uint32_t* chain)
{
    switch (lanes) {
    case 8: run_with<2>(program, in, out, count, chain); break;
    case 16: run_with<4>(program, in, out, count, chain); break;
    default: run_with<8>(program, in, out, count, chain); break;
    }
}
