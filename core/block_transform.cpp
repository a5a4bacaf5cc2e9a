/*
 * Evaluates the cipher straight from its description: E takes steps and round keys forwards, and D
 * takes them backwards to undo each step with the same key.
 */
#include "block_transform.h"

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
            // With d[target] = 5, d[source] = 7, f = 3 and op 0, x is 10, and the step leaves
            // target 10 and source 5. D recomputes f from that 5 and gets 10 - 3 = 7 back.
            d[st.source] = d[st.target];
            d[st.target] = x;
        }
    }
}

void D(const CipherDesc& desc, std::uint32_t* d)
{
    // Starts one past the last round key, since *--k moves before it reads: 2 passes of 10 steps
    // begin at K[19].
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
