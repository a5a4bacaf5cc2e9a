/*
 * Fills a CipherDesc that points into the object's own vectors, so bind() must run again after a
 * change that resizes them.
 */
#include "hand_desc.h"

#include <utility>

namespace test {

HandDesc::HandDesc(int words, int passes, std::vector<RoundStep> st, std::vector<FuncNode> nd)
    : steps(std::move(st)), nodes(std::move(nd))
{
    desc.words = words;
    desc.passes = passes;
    for (int i = 0; i < 32; ++i)
        desc.P[i] = 0x01010101u * static_cast<std::uint32_t>(i);
    // One key per step of each pass: 3 passes of 4 steps take 12 keys, 0x1000 to 0x100b.
    K.resize(static_cast<std::size_t>(passes) * steps.size());
    for (std::size_t i = 0; i < K.size(); ++i)
        K[i] = 0x1000u + static_cast<std::uint32_t>(i);
    bind();
}

void HandDesc::bind()
{
    desc.steps = static_cast<int>(steps.size());
    desc.funcsize = static_cast<int>(nodes.size());
    desc.K = K.data();
    desc.step_list = steps.data();
    desc.node_list = nodes.data();
}

}  // namespace test
