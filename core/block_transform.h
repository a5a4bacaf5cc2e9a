// The block transform: the round function F and the block encryption E and
// decryption D of a description. This is the reference evaluator, a direct
// walk of the description; faster paths are tested against it.
#pragma once

#include <cstdint>

#include "cipher_desc.h"
#include "func_tree.h"

std::uint32_t F(const CipherDesc& desc, std::uint32_t k, std::uint32_t d);
void E(const CipherDesc& desc, std::uint32_t* block);
void D(const CipherDesc& desc, std::uint32_t* block);

// The rounds of E and D with F given as f(k, d): E and D take the tree's
// walk; an engine may give F in another form of the same function.
template <typename RoundFunction>
void encrypt_rounds(const CipherDesc& desc, std::uint32_t* d, RoundFunction f)
{
    const std::uint32_t* k = desc.K;
    for (int pass = 0; pass < desc.passes; ++pass) {
        for (int i = 0; i < desc.steps; ++i) {
            const RoundStep& st = desc.step_list[i];
            const std::uint32_t f_out = f(*k++, d[st.target]);
            const std::uint32_t x = st.op ? d[st.source] ^ f_out : d[st.source] + f_out;
            d[st.source] = d[st.target];
            d[st.target] = x;
        }
    }
}

template <typename RoundFunction>
void decrypt_rounds(const CipherDesc& desc, std::uint32_t* d, RoundFunction f)
{
    const std::uint32_t* k = desc.K + desc.passes * desc.steps;
    for (int pass = 0; pass < desc.passes; ++pass) {
        for (int i = desc.steps - 1; i >= 0; --i) {
            const RoundStep& st = desc.step_list[i];
            // After E's step, d[source] holds the word that F saw.
            const std::uint32_t f_out = f(*--k, d[st.source]);
            const std::uint32_t x = st.op ? d[st.target] ^ f_out : d[st.target] - f_out;
            d[st.target] = d[st.source];
            d[st.source] = x;
        }
    }
}
