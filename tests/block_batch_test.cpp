// The block batch: every path gives E and D of the reference evaluator for
// independent blocks, whatever the count; a refused code mapping and a heap
// that runs out are survived.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <vector>

#include "core/allocation.h"
#include "core/block_transform.h"
#include "engine/block_batch.h"
#include "engine/native_code.h"
#include "tests/support/test_support.h"

namespace {

// Blocks drawn from a seeded generator are transformed in bulk and compared with the same blocks
// taken one at a time through E or D; expect_batch_matches does this for the tests that check
// contents. The remaining tests look at which path a batch reports and at whether creation
// succeeds. Code refusal and allocation failure are switches set outside the batch, so each is
// turned on just before a creation and off again before the result is checked.
constexpr std::uint32_t SEED = 0x0BA7C4ED;

// Counts around the vector widths (8 and 32 lanes) and a long run.
constexpr std::size_t COUNTS[] = {0, 1, 7, 8, 9, 31, 33, 100};

// A mismatch ends only this helper, so a caller that loops has to test HasFatalFailure itself. The
// generator is taken by reference, so successive calls see different blocks.
void expect_batch_matches(const CipherDesc& desc, const BlockBatch& batch, Direction direction, std::mt19937& rng)
{
    const std::size_t w = static_cast<std::size_t>(desc.words);
    for (std::size_t count : COUNTS) {
        std::vector<std::uint32_t> blocks(count * w);
        for (auto& word : blocks)
            word = static_cast<std::uint32_t>(rng());
        // Both sides work in place, so the input is copied before either runs. Block i starts at
        // word i * w: with w = 5, block 2 starts at word 10.
        std::vector<std::uint32_t> want = blocks;
        for (std::size_t i = 0; i < count; ++i)
            (direction == Direction::ENCRYPT ? E : D)(desc, want.data() + i * w);
        batch_transform(batch, blocks.data(), count);
        ASSERT_EQ(blocks, want) << batch_path_name(batch_path(batch)) << ", " << count << " blocks of " << w
                                << " words, " << (direction == Direction::ENCRYPT ? "E" : "D");
    }
}

}  // namespace

TEST(BlockBatch, EveryPathGivesTheReferenceBlocks)
{
    std::mt19937 rng(SEED);
    std::printf("seed = 0x%08X\n", SEED);
    for (int i = 0; i < 24; ++i) {
        const CipherPtr desc = test::derive(test::random_bytes(rng, 1 + rng() % 64));
        for (const BatchPath path : ALL_BATCH_PATHS) {
            if (!batch_path_available(path))
                continue;
            for (const Direction direction : {Direction::ENCRYPT, Direction::DECRYPT}) {
                BlockBatchPtr batch(create_block_batch(*desc, direction, path));
                ASSERT_TRUE(batch);
                EXPECT_EQ(batch_path(*batch), path);
                expect_batch_matches(*desc, *batch, direction, rng);
                if (HasFatalFailure())
                    return;
            }
        }
    }
}

TEST(BlockBatch, TheDefaultIsTheLastAvailablePath)
{
    const CipherPtr desc = test::derive({'k'});
    // Later available entries overwrite earlier ones, so the expectation depends on the order of
    // ALL_BATCH_PATHS.
    BatchPath fastest = BatchPath::INTERPRETER;
    for (const BatchPath path : ALL_BATCH_PATHS)
        if (batch_path_available(path))
            fastest = path;
    BlockBatchPtr batch(create_block_batch(*desc, Direction::ENCRYPT));
    ASSERT_TRUE(batch);
    EXPECT_EQ(batch_path(*batch), fastest);
}

TEST(BlockBatch, RefusedCodeMemoryFallsBackToTheVectorKernel)
{
    if (!batch_path_available(BatchPath::NATIVE_LANES))
        GTEST_SKIP() << "this machine has no generated code to refuse";
    std::mt19937 rng(SEED + 1);
    std::printf("seed = 0x%08X\n", SEED + 1);
    const CipherPtr desc = test::derive(test::random_bytes(rng, 40));
    refuse_code_mapping(true);
    BlockBatchPtr batch(create_block_batch(*desc, Direction::ENCRYPT, BatchPath::NATIVE_LANES));
    // Lifted before ASSERT_TRUE, which would otherwise return with the refusal still on for later
    // tests.
    refuse_code_mapping(false);
    ASSERT_TRUE(batch);
    EXPECT_EQ(batch_path(*batch), BatchPath::VECTOR);
    expect_batch_matches(*desc, *batch, Direction::ENCRYPT, rng);
}

TEST(BlockBatch, CreationFailsCleanlyWhenMemoryRunsOut)
{
    const CipherPtr desc = test::derive({'m', 'e', 'm'});
    for (const BatchPath path : ALL_BATCH_PATHS) {
        if (!batch_path_available(path))
            continue;
        // Every path allocates its record and its program, the native one
        // also the generator's tables; leaks would show under the sanitizers.
        const long allocations = path == BatchPath::NATIVE_LANES ? 5 : 2;
        // A count of 2 tries n = 0 and n = 1. On the native path a failed allocation must give no
        // batch at all, whereas a refused mapping falls back to VECTOR.
        for (long n = 0; n < allocations; ++n) {
            fail_allocation_after(n);
            BlockBatchPtr batch(create_block_batch(*desc, Direction::DECRYPT, path));
            fail_allocation_after(-1);
            EXPECT_FALSE(batch) << batch_path_name(path) << ": allocation " << n << " failed";
        }
        // With failures off again, the same creation must succeed, so the failed attempts have not
        // spoiled later ones.
        EXPECT_TRUE(BlockBatchPtr(create_block_batch(*desc, Direction::DECRYPT, path)));
    }
}
