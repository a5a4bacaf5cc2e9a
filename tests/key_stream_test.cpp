#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "core/key_stream.h"
#include "core/key_stream_p.h"
#include "tests/support/test_support.h"

namespace {

// The seeding exactly as defined, one step of the congruential generator at
// a time: the reference for the fast fold.
KeyStream reference_seed(const test::Bytes& key)
{
    KeyStream ks;
    std::uint32_t a = (key.empty() ? 0xFFFFFFFFu : key[0]) + KEY_SEED_OFFSET;
    for (auto& word : ks.state) {
        a = a * 22695477u + 1u;
        word = a;
    }
    for (std::size_t n = 0; n + 1 < key.size(); ++n) {
        const unsigned c = key[n + 1];
        for (unsigned step = 0; step < c; ++step)
            a = a * 22695477u + 1u;
        ks.state[n % 55] ^= c + a;
    }
    ks.index = 0;
    return ks;
}

void expect_same_state(const KeyStream& got, const KeyStream& want)
{
    EXPECT_EQ(got.index, want.index);
    for (int i = 0; i < KEY_STATE_WORDS; ++i)
        ASSERT_EQ(got.state[i], want.state[i]) << "state word " << i;
}

KeyStream seeded(const test::Bytes& key)
{
    KeyStream ks;
    seed_from_bytes(ks, key.data(), key.size());
    return ks;
}

}  // namespace

TEST(KeyStream, StepPowerTableEqualsRepeatedSteps)
{
    const SeedStepPower* powers = seed_step_powers();
    for (std::uint32_t start : {0u, 1u, 0xFFFFFFFFu, 0x12345678u, KEY_SEED_OFFSET}) {
        std::uint32_t a = start;
        for (int c = 0; c < 256; ++c) {
            ASSERT_EQ(start * powers[c].multiplier + powers[c].increment, a) << "c = " << c;
            a = a * 22695477u + 1u;
        }
    }
}

TEST(KeyStream, SeedingEqualsStepByStepDefinition)
{
    std::mt19937 rng(20261222);
    const std::vector<test::Bytes> keys = {
        {},
        {0x00},
        {0xFF},
        {0x41, 0x00},
        {0x41, 0x00, 0x00, 0x07},
        test::random_bytes(rng, 56),   // byte n = 55 of the fold meets position 0 again
        test::random_bytes(rng, 111),
        test::random_bytes(rng, 5000),
        test::random_bytes(rng, 70001),  // crosses the reader's chunk size
    };
    for (const auto& key : keys) {
        SCOPED_TRACE("key of " + std::to_string(key.size()) + " bytes");
        expect_same_state(seeded(key), reference_seed(key));
    }
}

TEST(KeyStream, FileAndMemorySeedingAgree)
{
    test::TempDir dir;
    std::mt19937 rng(7);
    for (std::size_t length : {0u, 1u, 65536u, 65537u, 200000u}) {
        const test::Bytes key = test::random_bytes(rng, length);
        const std::string path = dir.file("key" + std::to_string(length));
        test::write_file(path, key);
        std::FILE* f = std::fopen(path.c_str(), "rb");
        ASSERT_NE(f, nullptr);
        KeyStream from_file;
        seed_from_key(from_file, f);
        std::fclose(f);
        SCOPED_TRACE(length);
        expect_same_state(from_file, seeded(key));
    }
}

TEST(KeyStream, EdgeCasesOfTheFold)
{
    // A one-byte key is the fill alone: 55 successive products.
    KeyStream one = seeded({0x41});
    std::uint32_t a = 0x41u + KEY_SEED_OFFSET;
    for (int p = 0; p < 55; ++p) {
        a = a * 22695477u + 1u;
        EXPECT_EQ(one.state[p], a);
    }
    // An empty key starts from the offset minus one.
    KeyStream empty = seeded({});
    EXPECT_EQ(empty.state[0], (KEY_SEED_OFFSET - 1u) * 22695477u + 1u);

    // A zero byte advances nothing and folds the running value itself.
    KeyStream zero = seeded({0x41, 0x00});
    EXPECT_EQ(zero.state[0], one.state[0] ^ a);

    // Zero bytes 55 apart in a run of zeros cancel.
    test::Bytes padded(111, 0);
    padded[0] = 0x41;
    expect_same_state(seeded(padded), one);
}

TEST(KeyStream, DrawsFollowTheLaggedSum)
{
    KeyStream ks = seeded({1, 2, 3});
    const KeyStream before = ks;
    const std::uint32_t first = draw32(ks);
    EXPECT_EQ(first, before.state[1] + before.state[25]);
    EXPECT_EQ(ks.index, 1);
    for (int i = 2; i < 55; ++i)
        draw32(ks);
    EXPECT_EQ(ks.index, 54);
    const std::uint32_t s0 = ks.state[0], s24 = ks.state[24];
    EXPECT_EQ(draw30(ks), (s0 + s24) & 0x3FFFFFFFu);
    EXPECT_EQ(ks.index, 0);
}

TEST(KeyStream, SecondByteLeavesTheFirstThirtyDrawsAlone)
{
    KeyStream one = seeded({0x99});
    KeyStream two = seeded({0x99, 0x5A});
    for (int i = 0; i < 30; ++i)
        ASSERT_EQ(draw32(one), draw32(two)) << "draw " << i;
    EXPECT_NE(draw32(one), draw32(two));
}

TEST(KeyStream, KeyThatMakesEveryWordEvenStillDerives)
{
    // Found by fuzzing: with every state word even, every draw would be even
    // and the derivation would wait forever for an odd one.
    const test::Bytes key = test::read_file(FIXTURE_DIR "/regressions/even-state.key");
    KeyStream ks = seeded(key);
    const KeyStream plain = reference_seed(key);
    int odd = 0;
    for (int i = 0; i < KEY_STATE_WORDS; ++i) {
        odd += static_cast<int>(ks.state[i] & 1u);
        EXPECT_EQ(ks.state[i] | 1u, plain.state[i] | 1u);
    }
    EXPECT_EQ(odd, 1);
    CipherPtr desc = test::derive(key);
    EXPECT_EQ(desc->words, 2);
}
