#include <gtest/gtest.h>

#include <cstdio>

#include "core/allocation.h"
#include "core/block_transform.h"
#include "core/cipher_desc.h"
#include "core/cipher_desc_p.h"
#include "tests/support/desc_invariants.h"
#include "tests/support/test_support.h"

namespace {

constexpr std::uint32_t SEED = 0xC1F4E2u;

// A failed ASSERT returns from this helper only, so the caller's loop goes on to its next key.
void expect_valid(const CipherDesc& desc, std::mt19937& rng)
{
    ASSERT_EQ(test::broken_invariant(desc), "");

    // F depends on d under the real table too, for random key words.
    bool depends = false;
    // Both calls share k and draw their own d, so a difference can come only from d. One equal
    // pair may be chance, hence up to 64 tries.
    for (int i = 0; i < 64 && !depends; ++i) {
        const std::uint32_t k = rng();
        depends = F(desc, k, rng()) != F(desc, k, rng());
    }
    EXPECT_TRUE(depends);

    std::vector<std::uint32_t> block(static_cast<std::size_t>(desc.words));
    // The value 1 is a marker for a random block; the other two are filled in as they stand.
    for (std::uint32_t fill : {0u, 0xFFFFFFFFu, 1u}) {
        for (auto& w : block)
            w = fill == 1u ? rng() : fill;
        const auto plain = block;
        E(desc, block.data());
        if (fill == 1u) {
            EXPECT_NE(block, plain);  // a constant block may be a fixed point of some ciphers
        }
        D(desc, block.data());
        ASSERT_EQ(block, plain);
        // The block is plain again here, so this tries the other order: D first, then E.
        D(desc, block.data());
        E(desc, block.data());
        ASSERT_EQ(block, plain);
    }
}

}  // namespace

TEST(CipherDesc, ManyKeysGiveValidInvertibleCiphers)
{
    std::mt19937 rng(SEED);
    SCOPED_TRACE(testing::Message() << "seed " << SEED);
    bool seen_passes[9] = {};
    int min_words = 99, max_words = 0;
    for (int n = 0; n < 600; ++n) {
        const test::Bytes key = test::random_bytes(rng, rng() % 200);
        CipherPtr desc = test::derive(key);
        SCOPED_TRACE("key " + std::to_string(n));
        expect_valid(*desc, rng);
        seen_passes[desc->passes] = true;
        min_words = std::min(min_words, desc->words);
        max_words = std::max(max_words, desc->words);
    }
    EXPECT_TRUE(seen_passes[2] && seen_passes[4] && seen_passes[8]);
    // The word count is a draw modulo 30 plus 2, so remainders 0 and 29 give the two ends.
    EXPECT_EQ(min_words, 2);
    EXPECT_EQ(max_words, 31);
}

TEST(CipherDesc, EmptyKeyAndFileKeyGiveTheSameAsMemory)
{
    test::TempDir dir;
    std::mt19937 rng(SEED);
    for (std::size_t length : {0u, 1u, 300u}) {
        const test::Bytes key = test::random_bytes(rng, length);
        const std::string path = dir.file("k");
        test::write_file(path, key);
        std::FILE* f = std::fopen(path.c_str(), "rb");
        ASSERT_NE(f, nullptr);
        CipherPtr from_file(derive_cipher(f));
        std::fclose(f);
        ASSERT_TRUE(from_file);
        CipherPtr from_memory = test::derive(key);
        EXPECT_EQ(from_file->words, from_memory->words);
        EXPECT_EQ(from_file->steps, from_memory->steps);
        // K has one word for each step of each pass: 11 steps in 8 passes make 88 words.
        EXPECT_TRUE(std::equal(from_file->K, from_file->K + from_file->passes * from_file->steps, from_memory->K));
        EXPECT_TRUE(std::equal(std::begin(from_file->P), std::end(from_file->P), std::begin(from_memory->P)));
        expect_valid(*from_file, rng);
    }
}

TEST(CipherDesc, CoveringScanTakesTheFirstLeastCount)
{
    // Entries 1 and 3 tie at the least count 0, so the start decides. From 0 the scan meets 1
    // first; each call also moves p, here to 3 and then to 2.
    const int counts[] = {2, 0, 1, 0};
    int p = 0;
    EXPECT_EQ(least_counter_scan(counts, 4, p), 1);
    EXPECT_EQ(p, 3);
    // The next scan begins at 3 and meets 3 before 1.
    EXPECT_EQ(least_counter_scan(counts, 4, p), 3);
    EXPECT_EQ(p, 2);
}

TEST(CipherDesc, PassWithoutRandomStepsHasEightPasses)
{
    // Steps are words plus a draw modulo 128 - words, so equality needs remainder 0: one key in
    // 126 for 2 words, one in 97 for 31.
    const test::Bytes key = test::find_key(SEED, 20000, [](const CipherDesc& d) { return d.steps == d.words; });
    ASSERT_FALSE(key.empty()) << "no key with steps = words found";
    CipherPtr desc = test::derive(key);
    EXPECT_EQ(desc->passes, 8);
}

TEST(CipherDesc, TreeThatIgnoresDataIsDrawnAgain)
{
    // Replays the draws of a derivation up to the first tree attempt and finds
    // a key whose first attempt has a d leaf but ignores d.
    std::mt19937 rng(SEED);
    for (int tries = 0; tries < 5000; ++tries) {
        const test::Bytes key = test::random_bytes(rng, 1 + rng() % 32);
        KeyStream ks;
        seed_from_bytes(ks, key.data(), key.size());
        const int words = static_cast<int>(draw30(ks) % 30) + 2;
        const int funcsize = static_cast<int>(draw30(ks) % 29) + 3;
        const int steps = words + static_cast<int>(draw30(ks) % static_cast<std::uint32_t>(128 - words));
        std::vector<RoundStep> schedule(static_cast<std::size_t>(steps));
        int passes = 0;
        ASSERT_EQ(build_schedule(ks, schedule.data(), steps, words, passes), 0);
        std::vector<FuncNode> first(static_cast<std::size_t>(funcsize));
        bool data_leaf = false;
        for (auto& node : first) {
            node.opcode = static_cast<Opcode>(draw30(ks) % OPERATOR_COUNT);
            node.leaf = static_cast<int>(draw30(ks) & 1);
            data_leaf = data_leaf || node.leaf;
        }
        if (!data_leaf || func_depends_on_data(first.data(), funcsize))
            continue;

        // The derivation continues with the draws after the discarded attempt.
        std::vector<FuncNode> later(static_cast<std::size_t>(funcsize));
        build_func_tree(ks, later.data(), funcsize);
        CipherPtr desc = test::derive(key);
        for (int i = 0; i < funcsize; ++i) {
            EXPECT_EQ(desc->node_list[i].opcode, later[i].opcode);
            EXPECT_EQ(desc->node_list[i].leaf, later[i].leaf);
        }
        EXPECT_EQ(desc->P[0], draw32(ks));
        EXPECT_TRUE(func_depends_on_data(desc->node_list, funcsize));
        return;
    }
    FAIL() << "no key whose first tree ignores d";
}

TEST(CipherDesc, OutOfMemoryAnywhereGivesNoDescription)
{
    const test::Bytes key = {'k', 'e', 'y'};
    // The record, the step list, the node list, the schedule's counters, K.
    for (long n = 0; n < 5; ++n) {
        fail_allocation_after(n);
        CipherDesc* desc = derive_cipher_bytes(key.data(), key.size());
        fail_allocation_after(-1);
        EXPECT_EQ(desc, nullptr) << "allocation " << n;
        free_cipher(desc);
    }
    // Five allocations succeed and a sixth would fail, so this passes only while the derivation
    // makes no more than five. A new allocation there changes this number and the loop above.
    fail_allocation_after(5);
    CipherPtr desc(derive_cipher_bytes(key.data(), key.size()));
    fail_allocation_after(-1);
    EXPECT_TRUE(desc);
    free_cipher(nullptr);
}
