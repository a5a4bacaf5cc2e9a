// A description built by hand rather than derived, owning its arrays
// through vectors.
#pragma once

#include <cstdint>
#include <vector>

#include "core/cipher_desc.h"

namespace test {

struct HandDesc {
    std::vector<std::uint32_t> K;
    std::vector<RoundStep> steps;
    std::vector<FuncNode> nodes;
    CipherDesc desc{};

    HandDesc() = default;
    // The steps and the tree as given, P[i] = 0x01010101 * i and the round
    // keys 0x1000, 0x1001, ...
    HandDesc(int words, int passes, std::vector<RoundStep> st, std::vector<FuncNode> nd);
    HandDesc(HandDesc&&) = default;  // the vectors keep their arrays
    HandDesc(const HandDesc&) = delete;

    // Points desc at the vectors and takes its counts from them: after the
    // vectors have been filled by hand.
    void bind();
};

}  // namespace test
