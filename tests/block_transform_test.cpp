#include <gtest/gtest.h>

#include <vector>

#include "core/block_transform.h"
#include "tests/support/hand_desc.h"
#include "tests/support/test_support.h"

namespace {

std::uint32_t P_TABLE[32];

struct OpCase {
    Opcode opcode;
    std::uint32_t a, b, want;
};

using test::HandDesc;

}  // namespace

TEST(BlockTransform, OperatorValues)
{
    for (int i = 0; i < 32; ++i)
        P_TABLE[i] = 0xA0000000u + static_cast<std::uint32_t>(i);
    const OpCase cases[] = {
        {OP_R, 0x80000000u, 0, 0x80000001u},  // a rotation would give 2^31
        {OP_R, 0x80000000u, 1, 2u},           // a rotation would give 1
        {OP_R, 0x12345678u, 36, (0x12345678u << 4) | (0x12345678u >> 27)},
        {OP_R, 0xFFFFFFFFu, 31, 0xFFFFFFFFu},
        {OP_T, 5u, 35, 5u ^ 0xA0000003u},
        {OP_M, 0xFFFFFFFFu, 0xFFFFFFFFu, 2u},
        {OP_M, 0x10000u, 0x10000u, 1u},
        {OP_S, 0u, 1u, 0xFFFFFFFFu},
        {OP_A, 0xFFFFFFFFu, 2u, 1u},
        {OP_X, 0xF0F0F0F0u, 0x0FF00FF0u, 0xFF00FF00u},
    };
    for (const OpCase& c : cases)
        EXPECT_EQ(apply_op(c.opcode, c.a, c.b, P_TABLE), c.want)
            << OPERATOR_LETTERS[c.opcode] << "(" << c.a << ", " << c.b << ")";
}

TEST(BlockTransform, LeavesAreNumberedLeftToRight)
{
    // funcsize 3: F = k ^ o0(o1(c0, c1), c2), with the leaf at position 3 first.
    // With leaves d, k, k and o0 = S, o1 = S: F = k ^ ((d - k) - k).
    const std::uint32_t P[32] = {};
    const FuncNode nodes[] = {{OP_S, 1}, {OP_S, 0}, {OP_X, 0}};
    EXPECT_EQ(eval_func(nodes, 3, P, 10u, 100u), 10u ^ 80u);
    // The last entry's opcode is never read.
    const FuncNode other_last[] = {{OP_S, 1}, {OP_S, 0}, {OP_R, 0}};
    EXPECT_EQ(eval_func(other_last, 3, P, 10u, 100u), 10u ^ 80u);

    // funcsize 5: o0(o1(o3(c0, c1), c2), o2(c3, c4)), all subtraction, leaves d k k k k.
    const FuncNode five[] = {{OP_S, 1}, {OP_S, 0}, {OP_S, 0}, {OP_S, 0}, {OP_X, 0}};
    const std::uint32_t k = 3, d = 1000;
    EXPECT_EQ(eval_func(five, 5, P, k, d), k ^ (((d - k) - k) - (k - k)));
}

TEST(BlockTransform, EncryptionMixesAndUsesKeysInOrder)
{
    // F = k ^ X(d, k) = d, so every step adds or xors the target word into the
    // source word: the key words cancel and the steps can be followed by hand.
    HandDesc h(2, 2, {{0, 1, 0}, {1, 0, 1}}, {{OP_X, 1}, {OP_X, 0}});
    std::uint32_t d[2] = {5, 7};
    E(h.desc, d);
    // Step (t0, s1, add): x = 7 + 5; d = {12, 5}. Step (t1, s0, xor): x = 12 ^ 5; d = {5, 9}.
    // Second pass: {14, 5}, then {5, 11}.
    EXPECT_EQ(d[0], 5u);
    EXPECT_EQ(d[1], 11u);
    D(h.desc, d);
    EXPECT_EQ(d[0], 5u);
    EXPECT_EQ(d[1], 7u);

    // F = k ^ A(k, k) = k ^ 2k reads only the key: E must take K[0], K[1], ...
    HandDesc keyed(2, 2, {{0, 1, 0}, {1, 0, 1}}, {{OP_A, 0}, {OP_X, 0}});
    std::uint32_t b[2] = {0, 0};
    E(keyed.desc, b);
    const auto f = [&](int i) { return keyed.K[i] ^ (2u * keyed.K[i]); };
    // {0, 0} -> {f0, 0} -> {0, f0 ^ f1} -> {(f0 ^ f1) + f2, 0} -> {0, ((f0 ^ f1) + f2) ^ f3}
    EXPECT_EQ(b[0], 0u);
    EXPECT_EQ(b[1], ((f(0) ^ f(1)) + f(2)) ^ f(3));
    D(keyed.desc, b);
    EXPECT_EQ(b[0], 0u);
    EXPECT_EQ(b[1], 0u);
}
