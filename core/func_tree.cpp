#include "func_tree.h"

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
