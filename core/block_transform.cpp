/*
 * Runs the round loops of block_transform.h with the tree walk as their round function.
 */
#include "block_transform.h"

std::uint32_t F(const CipherDesc& desc, std::uint32_t k, std::uint32_t d)
{
    return eval_func(desc.node_list, desc.funcsize, desc.P, k, d);
}

void E(const CipherDesc& desc, std::uint32_t* d)
{
    encrypt_rounds(desc, d, [&](std::uint32_t k, std::uint32_t x) { return F(desc, k, x); });
}

void D(const CipherDesc& desc, std::uint32_t* d)
{
    // Undoes E by taking the steps and the words of K from the end backwards.
    decrypt_rounds(desc, d, [&](std::uint32_t k, std::uint32_t x) { return F(desc, k, x); });
}
