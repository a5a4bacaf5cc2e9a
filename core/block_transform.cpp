#include "block_transform.h"

namespace {

struct TreeWalk {
    const FuncNode* nodes;
    int inner;  // positions below this are inner nodes
    const std::uint32_t* P;
    std::uint32_t k, d;
    int leaf_counter;

    std::uint32_t eval(int pos)
    {
        // Leaves are numbered in the order the walk meets them, left subtree
        // first, which is not the order of their positions.
        if (pos >= inner)
            return nodes[leaf_counter++].leaf ? d : k;
        const std::uint32_t a = eval(2 * pos + 1);
        const std::uint32_t b = eval(2 * pos + 2);
        return apply_op(nodes[pos].opcode, a, b, P);
    }
};

}  // namespace

std::uint32_t eval_func(const FuncNode* node_list, int funcsize, const std::uint32_t* P,
                        std::uint32_t k, std::uint32_t d)
{
    TreeWalk walk{node_list, funcsize - 1, P, k, d, 0};
    return k ^ walk.eval(0);
}

std::uint32_t F(const CipherDesc& desc, std::uint32_t k, std::uint32_t d)
{
    return eval_func(desc.node_list, desc.funcsize, desc.P, k, d);
}

void E(const CipherDesc& desc, std::uint32_t* d)
{
    const std::uint32_t* k = desc.K;
    for (int pass = 0; pass < desc.passes; ++pass) {
        for (int i = 0; i < desc.steps; ++i) {
            const RoundStep& st = desc.step_list[i];
            const std::uint32_t f = F(desc, *k++, d[st.target]);
            const std::uint32_t x = st.op ? d[st.source] ^ f : d[st.source] + f;
            d[st.source] = d[st.target];
            d[st.target] = x;
        }
    }
}

void D(const CipherDesc& desc, std::uint32_t* d)
{
    const std::uint32_t* k = desc.K + desc.passes * desc.steps;
    for (int pass = 0; pass < desc.passes; ++pass) {
        for (int i = desc.steps - 1; i >= 0; --i) {
            const RoundStep& st = desc.step_list[i];
            // After E's step, d[source] holds the word that F saw.
            const std::uint32_t f = F(desc, *--k, d[st.source]);
            const std::uint32_t x = st.op ? d[st.target] ^ f : d[st.target] - f;
            d[st.target] = d[st.source];
            d[st.source] = x;
        }
    }
}
