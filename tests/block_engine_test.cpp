// Every path of the block engine against the reference E and D: ciphers
// derived from random keys, and hand-made descriptions whose key words and
// tables hit the constants that the program compiler folds and specialises.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "core/allocation.h"
#include "core/block_transform.h"
#include "core/byte_order.h"
#include "core/func_tree.h"
#include "engine/block_engine.h"
#include "engine/compiler/block_program.h"
#include "engine/compiler/native_code.h"
#include "engine/engine_paths.h"
#include "engine/program_interpreter.h"
#include "tests/support/hand_desc.h"
#include "tests/support/test_support.h"

namespace {

constexpr std::uint32_t SEED = 0x5EED0008u;
constexpr int DERIVED_KEYS = 300;
constexpr int SYNTHETIC_DESCS = 200;

using Words = std::vector<std::uint32_t>;


// Words that the compiler treats specially as operands: identities of the
// mixes and operators, shift counts and table indices 0 and 31, and the
// words that R leaves unchanged.
std::uint32_t edge_word(std::mt19937& rng)
{
    static const std::uint32_t EDGES[] = {0u, 1u, 31u, 32u, 63u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu, 0xFFFFFFE0u};
    if (rng() % 2)
        return rng();
    return EDGES[rng() % std::size(EDGES)];
}

// A description of random shape whose tree's operators are drawn from
// `ops` (all six by default).
test::HandDesc make_synthetic(std::mt19937& rng, const std::vector<Opcode>& ops = {OP_X, OP_M, OP_A, OP_S, OP_T, OP_R})
{
    test::HandDesc s;
    CipherDesc& d = s.desc;
    d.words = 2 + static_cast<int>(rng() % 30);
    d.passes = 2 << (rng() % 3);
    const int steps = d.words + static_cast<int>(rng() % 8);
    const int funcsize = 3 + static_cast<int>(rng() % 29);
    for (int i = 0; i < steps; ++i) {
        const int t = static_cast<int>(rng() % d.words);
        const int src = (t + 1 + static_cast<int>(rng() % (d.words - 1))) % d.words;
        s.steps.push_back({t, src, static_cast<int>(rng() % 2)});
    }
    for (int i = 0; i < funcsize; ++i)
        s.nodes.push_back({ops[rng() % ops.size()], static_cast<int>(rng() % 2)});
    for (auto& p : d.P)
        p = edge_word(rng);
    s.K.resize(static_cast<std::size_t>(d.passes) * steps);
    for (auto& k : s.K)
        k = edge_word(rng);
    s.bind();
    return s;
}

Words random_words(std::mt19937& rng, std::size_t count)
{
    Words w(count);
    for (auto& x : w)
        x = rng();
    return w;
}

// Blocks that every check runs on: random ones, all zeros, all ones.
std::vector<Words> test_blocks(std::mt19937& rng, int words)
{
    std::vector<Words> blocks;
    for (int i = 0; i < 3; ++i)
        blocks.push_back(random_words(rng, static_cast<std::size_t>(words)));
    blocks.push_back(Words(static_cast<std::size_t>(words), 0u));
    blocks.push_back(Words(static_cast<std::size_t>(words), ~0u));
    return blocks;
}

std::string shape(const CipherDesc& d)
{
    char text[96];
    std::snprintf(text, sizeof text, "words %d, steps %d, passes %d, funcsize %d", d.words, d.steps, d.passes,
                  d.funcsize);
    return text;
}

// Checks an engine of the given paths against the reference for one
// description, stopping at the first mismatch.
void expect_engine_matches(const CipherDesc& desc, const BlockEngine& engine, std::mt19937& rng,
                           const std::vector<Words>& extra_blocks = {})
{
    const std::size_t words = static_cast<std::size_t>(desc.words);
    std::vector<Words> blocks = test_blocks(rng, desc.words);
    blocks.insert(blocks.end(), extra_blocks.begin(), extra_blocks.end());
    for (const Words& plain : blocks) {
        Words want = plain, got = plain;
        E(desc, want.data());
        engine_encrypt_block(engine, got.data());
        ASSERT_EQ(got, want) << "E, " << shape(desc);
        D(desc, want.data());
        engine_decrypt_block(engine, got.data());
        ASSERT_EQ(got, want) << "D, " << shape(desc);
        ASSERT_EQ(got, plain) << "D after E, " << shape(desc);
    }

    // Chains of every length around the vector widths, one of them made of
    // an all-zero and an all-one block.
    const std::size_t bs = 4 * words;
    const std::size_t counts[] = {1, 2, 1 + rng() % 40, 33 + rng() % 40};
    for (const std::size_t count : counts) {
        const Words chain = random_words(rng, words);
        test::Bytes stored = test::random_bytes(rng, count * bs);
        if (count == 2) {
            std::fill(stored.begin(), stored.begin() + static_cast<long>(bs), 0x00);
            std::fill(stored.begin() + static_cast<long>(bs), stored.end(), 0xFF);
        }
        test::Bytes want(count * bs);
        Words want_chain = chain, block(words);
        for (std::size_t i = 0; i < count; ++i) {
            load_block(block.data(), stored.data() + i * bs, desc.words);
            D(desc, block.data());
            for (std::size_t w = 0; w < words; ++w)
                block[w] ^= want_chain[w];
            store_block(want.data() + i * bs, block.data(), desc.words);
            load_block(want_chain.data(), stored.data() + i * bs, desc.words);
        }
        test::Bytes got(count * bs);
        Words got_chain = chain;
        engine_decrypt_blocks(engine, stored.data(), got.data(), count, got_chain.data());
        ASSERT_EQ(got, want) << "decryption of " << count << " blocks, " << shape(desc);
        ASSERT_EQ(got_chain, want_chain) << "chain after decryption of " << count << " blocks, " << shape(desc);

        // Encrypting the plaintext again gives the stored blocks back.
        got_chain = chain;
        engine_encrypt_blocks(engine, got.data(), count, got_chain.data());
        ASSERT_EQ(got, stored) << "encryption of " << count << " blocks, " << shape(desc);
        ASSERT_EQ(got_chain, want_chain) << "chain after encryption of " << count << " blocks, " << shape(desc);
    }
}

// The same for an engine that must take the given paths, but for the loop
// over the passes, which gives way to the straight chain where the passes
// differ in more than their constants: `looped` counts the engines that
// took it.
void expect_engine_matches(const CipherDesc& desc, EnginePaths paths, std::mt19937& rng,
                           const std::vector<Words>& extra_blocks = {}, int* looped = nullptr)
{
    BlockEnginePtr engine(create_block_engine(desc, paths));
    ASSERT_TRUE(engine);
    const EncryptPath took = engine_paths(*engine).encrypt;
    if (paths.encrypt == EncryptPath::NATIVE_PASSES && took == EncryptPath::NATIVE)
        paths.encrypt = took;
    if (looped && took == EncryptPath::NATIVE_PASSES)
        ++*looped;
    ASSERT_EQ(took, paths.encrypt) << "the engine took another encryption path";
    ASSERT_EQ(engine_paths(*engine).decrypt, paths.decrypt) << "the engine took another decryption path";
    expect_engine_matches(desc, *engine, rng, extra_blocks);
}

// The paths of an engine, and whether the AVX-512 lane code is held back to
// the instructions of a processor without VBMI2.
struct PathCase {
    EnginePaths paths;
    bool held_back;
};

bool lanes_512(DecryptPath path)
{
    return path == DecryptPath::NATIVE_AVX512_16 || path == DecryptPath::NATIVE_AVX512_32;
}

// Every decryption path, with the interpreted encryption; the generated
// decryption paths with the generated encryption; the AVX-512 lane code
// held back as well.
std::vector<PathCase> all_path_pairs()
{
    std::vector<PathCase> pairs;
    for (const DecryptPath d : ALL_DECRYPT_PATHS) {
        const EnginePaths paths{path_generated(d) ? EncryptPath::NATIVE : EncryptPath::INTERPRETER, d};
        pairs.push_back({paths, false});
        if (lanes_512(d))
            pairs.push_back({paths, true});
    }
    // The encryption in lanes, with the AVX2 decryption; F's code both ways;
    // the loop over the passes.
    pairs.push_back({{EncryptPath::NATIVE_GROUPED, DecryptPath::NATIVE_AVX2_8}, false});
    pairs.push_back({{EncryptPath::TREE, DecryptPath::TREE}, false});
    pairs.push_back({{EncryptPath::NATIVE_PASSES, DecryptPath::INTERPRETER}, false});
    return pairs;
}

// Counts of independent blocks around the widths (8 to 32 lanes) and a
// long run.
constexpr std::size_t INDEPENDENT_COUNTS[] = {0, 1, 7, 8, 9, 31, 33, 100};

// Checks E and D of independent blocks against the reference.
void expect_independent_matches(const CipherDesc& desc, const BlockEngine& engine, std::mt19937& rng)
{
    const std::size_t w = static_cast<std::size_t>(desc.words);
    for (const std::size_t count : INDEPENDENT_COUNTS)
        for (const Direction direction : {Direction::ENCRYPT, Direction::DECRYPT}) {
            Words blocks = random_words(rng, count * w);
            Words want = blocks;
            for (std::size_t i = 0; i < count; ++i)
                (direction == Direction::ENCRYPT ? E : D)(desc, want.data() + i * w);
            engine_transform_independent(engine, direction, blocks.data(), count);
            ASSERT_EQ(blocks, want) << count << " independent blocks, "
                                    << (direction == Direction::ENCRYPT ? "E" : "D") << ", " << shape(desc);
        }
}

std::string pair_name(EnginePaths p)
{
    return std::string(path_name(p.encrypt)) + "_" + path_name(p.decrypt);
}

std::string case_name(const PathCase& c)
{
    return pair_name(c.paths) + (c.held_back ? "_held_back" : "");
}

void PrintTo(const PathCase& c, std::ostream* out)
{
    *out << case_name(c);
}

// Holds the AVX-512 lane code back while it lives.
struct HeldBack {
    explicit HeldBack(bool hold) { hold_back_lane_extensions(hold); }
    ~HeldBack() { hold_back_lane_extensions(false); }
    HeldBack(const HeldBack&) = delete;
    HeldBack& operator=(const HeldBack&) = delete;
};

class EnginePath : public testing::TestWithParam<PathCase> {
protected:
    void SetUp() override
    {
        if (!path_available(paths().encrypt) || !path_available(paths().decrypt)) {
            // A path that the machine lacks is refused, never run.
            const CipherPtr desc = test::derive(test::Bytes{1, 2, 3});
            EXPECT_FALSE(BlockEnginePtr(create_block_engine(*desc, paths())));
            GTEST_SKIP() << case_name(GetParam()) << " is not available on this machine";
        }
        hold_back_lane_extensions(GetParam().held_back);
    }
    void TearDown() override { hold_back_lane_extensions(false); }
    EnginePaths paths() const { return GetParam().paths; }
    // The loop over the passes must have been taken for some of the
    // descriptions of a test (`looped` of expect_engine_matches).
    void expect_looped(int looped, int descriptions) const
    {
        if (paths().encrypt == EncryptPath::NATIVE_PASSES) {
            EXPECT_GT(looped, 0) << "of " << descriptions << " descriptions";
        }
    }
};

}  // namespace

void PrintTo(EnginePaths paths, std::ostream* out)
{
    *out << pair_name(paths);
}

TEST_P(EnginePath, DerivedCiphersMatchTheReference)
{
    std::mt19937 rng(SEED);
    std::set<int> words, funcsizes, passes;
    // Hundreds of keys, and more until every block length, tree size and
    // pass count has been met.
    int looped = 0, i = 0;
    for (; i < 4 * DERIVED_KEYS; ++i) {
        if (i >= DERIVED_KEYS && words.size() == 30 && funcsizes.size() == 29 && passes.size() == 3)
            break;
        const test::Bytes key = test::random_bytes(rng, rng() % 200);
        const CipherPtr desc = test::derive(key);
        words.insert(desc->words);
        funcsizes.insert(desc->funcsize);
        passes.insert(desc->passes);
        SCOPED_TRACE("key " + std::to_string(i) + " of seed " + std::to_string(SEED));
        expect_engine_matches(*desc, paths(), rng, {}, &looped);
        if (HasFatalFailure())
            return;
    }
    // Random key words fold away in no pass but a rare one.
    if (paths().encrypt == EncryptPath::NATIVE_PASSES) {
        EXPECT_GE(looped, i * 9 / 10);
    }
    EXPECT_EQ(words.size(), 30u);
    EXPECT_EQ(funcsizes.size(), 29u);
    EXPECT_EQ(passes.size(), 3u);
}

TEST_P(EnginePath, EdgeConstantsMatchTheReference)
{
    std::mt19937 rng(SEED + 1);
    int looped = 0;
    for (int i = 0; i < SYNTHETIC_DESCS; ++i) {
        const test::HandDesc s = make_synthetic(rng);
        SCOPED_TRACE("description " + std::to_string(i) + " of seed " + std::to_string(SEED + 1));
        expect_engine_matches(s.desc, paths(), rng, {}, &looped);
        if (HasFatalFailure())
            return;
    }
    expect_looped(looped, SYNTHETIC_DESCS);
}

TEST_P(EnginePath, LongChainsOfXorAndSumsMatchTheReference)
{
    // Trees mostly of X, A and S, whose chains the compiler reassociates:
    // equal terms cancel or combine, constants fold, and the receiving
    // word joins the chain of an xor round.
    std::mt19937 rng(SEED + 5);
    int looped = 0;
    for (int i = 0; i < SYNTHETIC_DESCS / 2; ++i) {
        const test::HandDesc s = make_synthetic(rng, {OP_X, OP_X, OP_A, OP_A, OP_S, OP_S, OP_M, OP_T, OP_R});
        SCOPED_TRACE("description " + std::to_string(i) + " of seed " + std::to_string(SEED + 5));
        expect_engine_matches(s.desc, paths(), rng, {}, &looped);
        if (HasFatalFailure())
            return;
    }
    expect_looped(looped, SYNTHETIC_DESCS / 2);
}

TEST_P(EnginePath, EveryOperatorPairMatchesTheReference)
{
    // funcsize 3: F = k ^ outer(inner(leaf 0, leaf 1), leaf 2), for every
    // pair of operators and every choice of d and k at the leaves, so each
    // operator meets constant and variable operands on both sides, and an
    // operator on two constants is folded. The key words and the extra
    // blocks make shift counts and table indices 0 and 31 come from the
    // key and from the data.
    std::mt19937 rng(SEED + 3);
    const std::uint32_t keys[] = {0u, 31u, 32u, 63u, 0xFFFFFFE0u, 0xFFFFFFFFu, 0x80000000u, 0x9E3779B9u};
    const std::vector<Words> extra = {{0u, 31u}, {31u, 0u}, {32u, 0xFFFFFFFFu}, {0x80000000u, 0xFFFFFFE0u}};
    int looped = 0;
    for (int outer = 0; outer < OPERATOR_COUNT; ++outer)
        for (int inner = 0; inner < OPERATOR_COUNT; ++inner)
            for (int leaves = 1; leaves < 8; ++leaves) {
                test::HandDesc s;
                s.desc.words = 2;
                s.desc.passes = 2;
                s.steps = {{0, 1, 0}, {1, 0, 1}, {0, 1, 1}, {1, 0, 0}};
                s.nodes = {{static_cast<Opcode>(outer), leaves & 1},
                           {static_cast<Opcode>(inner), (leaves >> 1) & 1},
                           {static_cast<Opcode>(rng() % OPERATOR_COUNT), leaves >> 2}};
                for (int i = 0; i < 32; ++i)
                    s.desc.P[i] = rng();
                for (int i = 0; i < 8; ++i)
                    s.K.push_back(keys[(static_cast<std::size_t>(outer * 6 + inner) + static_cast<std::size_t>(i)) % 8]);
                s.bind();
                SCOPED_TRACE("operators " + std::string(1, OPERATOR_LETTERS[outer]) + std::string(1, OPERATOR_LETTERS[inner]) +
                             ", leaves " + std::to_string(leaves));
                expect_engine_matches(s.desc, paths(), rng, extra, &looped);
                if (HasFatalFailure())
                    return;
            }
    expect_looped(looped, OPERATOR_COUNT * OPERATOR_COUNT * 7);
}

TEST(PassLoop, ConstantsThatDifferFromPassToPassMatchTheReference)
{
    // The loop over the passes reads from each pass's data the constants
    // that differ between passes: here every step's key word is either one
    // edge word for all passes (0 among them, whose cancellations are then
    // the same in each) or one word a pass, of which the low five bits (the
    // counts of R, the indices of T) are 0, 31 or random; trees rich in R
    // and T. Most such descriptions take the loop, and all match.
    if (!path_available(EncryptPath::NATIVE_PASSES))
        GTEST_SKIP() << "this machine has no generated code";
    std::mt19937 rng(SEED + 8);
    SCOPED_TRACE(testing::Message() << "seed = 0x" << std::hex << SEED + 8);
    int looped = 0;
    for (int i = 0; i < SYNTHETIC_DESCS; ++i) {
        test::HandDesc s = make_synthetic(rng, {OP_R, OP_R, OP_T, OP_X, OP_M, OP_A, OP_S});
        const std::size_t steps = s.steps.size();
        for (std::size_t step = 0; step < steps; ++step) {
            const bool shared = rng() % 3 == 0;
            const std::uint32_t edge = edge_word(rng);
            for (int pass = 0; pass < s.desc.passes; ++pass) {
                const std::uint32_t low = rng() % 3 == 0 ? 0u : rng() % 2 ? 31u : rng() & 31u;
                s.K[static_cast<std::size_t>(pass) * steps + step] = shared ? edge : (rng() & ~31u) | low;
            }
        }
        s.bind();
        SCOPED_TRACE("description " + std::to_string(i) + ", " + shape(s.desc));
        expect_engine_matches(s.desc, {EncryptPath::NATIVE_PASSES, DecryptPath::INTERPRETER}, rng, {}, &looped);
        if (HasFatalFailure())
            return;
    }
    EXPECT_GE(looped, SYNTHETIC_DESCS / 2);
}

INSTANTIATE_TEST_SUITE_P(AllPaths, EnginePath, testing::ValuesIn(all_path_pairs()),
                         [](const testing::TestParamInfo<PathCase>& info) { return case_name(info.param); });

// Counts the operations of each kind in a program.
std::vector<int> op_counts(const BlockProgram& program)
{
    std::vector<int> counts(PROG_OP_COUNT, 0);
    for (int i = 0; i < program.length; ++i)
        ++counts[program.code[i].op];
    return counts;
}

TEST(BlockProgram, ChainsCancelCombineAndFold)
{
    // Two words, an add round and an xor round per pass, two passes. With
    // funcsize 3, F = k ^ o0(o1(c0, c1), c2); with funcsize 5,
    // F = k ^ o0(o1(o3(c0, c1), c2), o2(c3, c4)); entry j of the list gives
    // o_j and c_j (1: d, 0: k).
    struct Case {
        const char* what;
        std::vector<FuncNode> nodes;
        std::vector<std::uint32_t> keys;
        int length;                    // the program's operations, -1: not fixed
        std::vector<int> absent;       // operations that the program must not have
        std::uint32_t mi_three_count;  // MI by 3 the program must have
        bool keeps_words = false;      // no S subtracts from a block word, which stays
    };
    const Case cases[] = {
        // X(X(d, k), d) = k, so F = 0 and no round does anything.
        {"equal xor terms cancel", {{OP_X, 1}, {OP_X, 0}, {OP_R, 1}}, {5, 6, 7, 8}, 0, {}, 0},
        // S(A(d, k), d) = k: the same for a sum.
        {"equal sum terms cancel", {{OP_S, 1}, {OP_A, 0}, {OP_R, 1}}, {5, 6, 7, 8}, 0, {}, 0},
        // X(X(T(d, k), d), T(d, k)) = d: the lookups cancel; an add round
        // is its mix, an xor round the key word and d xored in.
        {"xor terms cancel around d", {{OP_X, 1}, {OP_X, 0}, {OP_T, 1}, {OP_T, 1}, {OP_X, 0}}, {5, 6, 7, 8},
         1 + 2 + 1 + 2, {PROG_T, PROG_TK}, 0},
        // A(S(A(d, d), k), A(d, k)) = 3d: one product by 3 a round and no
        // other add or subtract than the mix's.
        {"sum terms combine", {{OP_A, 1}, {OP_S, 1}, {OP_A, 0}, {OP_A, 1}, {OP_X, 0}}, {5, 6, 7, 8}, -1,
         {PROG_A, PROG_S, PROG_SK, PROG_M}, 4},
        // A(A(M(d, k), k), M(d, k)) = 2kd + k + 2, and with k = 2^31 the
        // coefficient 2k of d is 0: F is a constant, one operation a round.
        {"a coefficient vanishes", {{OP_A, 1}, {OP_A, 0}, {OP_M, 0}, {OP_M, 1}, {OP_X, 0}},
         {0x80000000u, 0x80000000u, 0x80000000u, 0x80000000u}, 4, {PROG_M, PROG_MI}, 0},
        // T(X(S(d, k), d), M(k, k)): M(k, k) is a constant, so T reads one
        // word of P and becomes an xor; with k = 0, S(d, 0) is d, X(d, d)
        // is 0 and F is a constant: that round is its mix alone.
        {"constants fold", {{OP_T, 1}, {OP_X, 0}, {OP_M, 1}, {OP_S, 0}, {OP_X, 0}}, {5, 0, 7, 9}, -1,
         {PROG_T, PROG_TK, PROG_M, PROG_MI}, 0},
        // S(S(A(d, k), k), T(k, d)) = d - TK: d stays a block word, so the
        // root is taken negated, (TK - d - 1) ^ ~0, subtracting d.
        {"a root sum taken negated", {{OP_S, 1}, {OP_S, 0}, {OP_T, 0}, {OP_A, 0}, {OP_X, 1}}, {5, 6, 7, 8}, -1,
         {PROG_SK}, 0, true},
    };
    // The folds hold whatever the costs; the lengths are those of code that
    // keeps the block's words in registers and looks constants up in
    // tables for encryption, as the scalar x86-64 code does, on every
    // processor the tests run on.
    const ProgramCosts costs = {native_costs().delay, 8, true, false};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::HandDesc s;
        s.desc.words = 2;
        s.desc.passes = 2;
        s.steps = {{0, 1, 0}, {1, 0, 1}};
        s.nodes = c.nodes;
        for (int i = 0; i < 32; ++i)
            s.desc.P[i] = 0x9E3779B9u * static_cast<std::uint32_t>(i + 1);
        s.K = c.keys;
        s.bind();
        for (const Direction direction : {Direction::ENCRYPT, Direction::DECRYPT}) {
            BlockProgram program;
            ASSERT_TRUE(compile_program(s.desc, direction, costs, program));
            const std::vector<int> counts = op_counts(program);
            if (c.length >= 0) {
                EXPECT_EQ(program.length, c.length);
            }
            for (const int op : c.absent)
                EXPECT_EQ(counts[static_cast<std::size_t>(op)], 0) << "operation " << op;
            std::uint32_t by_three = 0;
            for (int i = 0; i < program.length; ++i)
                by_three += program.code[i].op == PROG_MI && program.code[i].imm == 3 ? 1 : 0;
            EXPECT_EQ(by_three, c.mi_three_count);
            for (int i = 0; c.keeps_words && i < program.length; ++i)
                EXPECT_FALSE(program.code[i].op == PROG_S && program.code[i].a < program.words) << "operation " << i;
            InterpreterProgram interpreted;
            ASSERT_TRUE(prepare_interpreter(program, interpreted));
            for (const std::uint32_t first : {0u, 1u, 0x12345678u, 0x80000000u, 0xFFFFFFFFu}) {
                std::uint32_t got[2] = {first, 0x9ABCDEF0u}, want[2] = {first, 0x9ABCDEF0u};
                run_interpreter(interpreted, got);
                (direction == Direction::ENCRYPT ? E : D)(s.desc, want);
                EXPECT_EQ(got[0], want[0]);
                EXPECT_EQ(got[1], want[1]);
            }
            free_interpreter(interpreted);
            free_program(program);
        }
    }
}

TEST(BlockProgram, EveryRoundOfRandomTreesMatchesF)
{
    // One round alone (one step, one pass) of trees made mostly of X, A, S
    // and M, so that long chains meet equal terms, constants and products
    // by constants, for key words that zero, cancel or overflow their
    // coefficients. The xor round gives F itself (the receiving word is 0),
    // the add round F + w, and decryption undoes each.
    std::mt19937 rng(SEED + 4);
    const std::uint32_t keys[] = {0u, 1u, 2u, 3u, 0x80000000u, 0x40000000u, 0xFFFFFFFFu, 0xFFFFFFFEu};
    const Opcode ops[] = {OP_X, OP_X, OP_A, OP_A, OP_S, OP_S, OP_M, OP_T, OP_R};
    for (int tree = 0; tree < 2000; ++tree) {
        test::HandDesc s;
        s.desc.words = 2;
        s.desc.passes = 1;
        const int funcsize = 3 + static_cast<int>(rng() % 29);
        for (int i = 0; i < funcsize; ++i)
            s.nodes.push_back({ops[rng() % std::size(ops)], static_cast<int>(rng() % 2)});
        s.nodes[rng() % s.nodes.size()].leaf = 1;
        for (auto& p : s.desc.P)
            p = edge_word(rng);
        for (const int op : {1, 0}) {
            s.steps = {{0, 1, op}};
            s.K = {rng() % 2 ? keys[rng() % std::size(keys)] : static_cast<std::uint32_t>(rng())};
            s.bind();
            BlockProgram encrypt, decrypt;
            ASSERT_TRUE(compile_program(s.desc, Direction::ENCRYPT, native_costs(), encrypt));
            ASSERT_TRUE(compile_program(s.desc, Direction::DECRYPT, native_costs(), decrypt));
            InterpreterProgram e, d;
            ASSERT_TRUE(prepare_interpreter(encrypt, e));
            ASSERT_TRUE(prepare_interpreter(decrypt, d));
            for (int i = 0; i < 6; ++i) {
                const std::uint32_t word = i < 3 ? edge_word(rng) : static_cast<std::uint32_t>(rng());
                const std::uint32_t other = op == 1 ? 0u : static_cast<std::uint32_t>(rng());
                const std::uint32_t f = F(s.desc, s.K[0], word);
                std::uint32_t block[2] = {word, other};
                run_interpreter(e, block);
                ASSERT_EQ(block[0], op == 1 ? f : other + f)
                    << "tree " << tree << " of seed " << SEED + 4 << ", " << (op ? "xor" : "add") << " round, k "
                    << s.K[0] << ", d " << word;
                ASSERT_EQ(block[1], word);
                run_interpreter(d, block);
                ASSERT_EQ(block[0], word);
                ASSERT_EQ(block[1], other);
            }
            free_interpreter(e);
            free_interpreter(d);
            free_program(encrypt);
            free_program(decrypt);
        }
    }
}

TEST(TreeCode, GivesTheTreesWalkForTreesOfEverySize)
{
    // F's generated code against the core's walk of the same tree: trees of
    // 1 to 31 leaves of every operator, with both leaves and the key words
    // and data words that zero or overflow them, the table's every entry.
    if (!tree_code_available())
        GTEST_SKIP() << "this machine has no generated code";
    std::mt19937 rng(SEED + 9);
    SCOPED_TRACE(testing::Message() << "seed = 0x" << std::hex << SEED + 9);
    const Opcode ops[] = {OP_X, OP_M, OP_A, OP_S, OP_T, OP_R};
    std::uint32_t P[32];
    for (int tree = 0; tree < 3000; ++tree) {
        const int funcsize = 1 + tree % MAX_FUNCSIZE;
        FuncNode nodes[MAX_FUNCSIZE];
        for (int i = 0; i < funcsize; ++i)
            nodes[i] = {ops[rng() % std::size(ops)], static_cast<std::int32_t>(rng() % 2)};
        for (auto& p : P)
            p = edge_word(rng);
        TreeCode code{};
        ASSERT_EQ(generate_tree_code(nodes, funcsize, code), NativeResult::DONE);
        for (int i = 0; i < 40; ++i) {
            const std::uint32_t k = i % 2 ? edge_word(rng) : static_cast<std::uint32_t>(rng());
            const std::uint32_t d = i % 4 < 2 ? edge_word(rng) : static_cast<std::uint32_t>(rng());
            ASSERT_EQ(code.f(k, d, P), eval_func(nodes, funcsize, P, k, d))
                << "tree " << tree << " of " << funcsize << " leaves, k " << k << ", d " << d;
        }
        free_tree_code(code);
    }
}

TEST(BlockEngine, CreationFailsCleanlyWhenMemoryRunsOut)
{
    std::mt19937 rng(SEED + 2);
    const CipherPtr desc = test::derive(test::random_bytes(rng, 16));
    // An engine for chains and one for independent blocks.
    for (BlockEngine* (*create)(const CipherDesc&) : {create_block_engine, create_independent_block_engine}) {
        for (long n = 0; n < 5; ++n) {
            fail_allocation_after(n);
            BlockEnginePtr engine(create(*desc));
            fail_allocation_after(-1);
            EXPECT_FALSE(engine) << "allocation " << n << " failed";
        }
        EXPECT_TRUE(BlockEnginePtr(create(*desc)));
    }
}

// The allocations that making an engine on the paths takes, counted by
// letting more through until it succeeds.
long allocations_of(const CipherDesc& desc, EnginePaths paths)
{
    for (long n = 0;; ++n) {
        fail_allocation_after(n);
        BlockEnginePtr engine(create_block_engine(desc, paths));
        fail_allocation_after(-1);
        if (engine)
            return n;
    }
}

TEST(PassLoop, EveryFailedAllocationLeavesNothing)
{
    // The loop over the passes makes its own programs and plans, and where
    // the passes differ it gives way to the straight chain, which compiles
    // the program then: an engine made with each allocation in turn failing
    // comes out whole or not at all (the sanitizers and valgrind check that
    // nothing leaks), for a key that loops and for one whose passes differ.
    if (!path_available(EncryptPath::NATIVE_PASSES))
        GTEST_SKIP() << "this machine has no generated code";
    test::HandDesc differing(3, 2, {{0, 1, 1}, {1, 2, 0}, {2, 0, 1}}, {{OP_X, 0}, {OP_A, 1}, {OP_M, 0}});
    differing.K[1] = 0;  // pass 0's second round folds away what pass 1's keeps
    differing.bind();
    const CipherPtr looping = test::derive(test::Bytes{3, 4, 5});
    const EnginePaths paths{EncryptPath::NATIVE_PASSES, DecryptPath::INTERPRETER};
    for (const CipherDesc* desc : {looping.get(), &differing.desc}) {
        const long needed = allocations_of(*desc, paths);
        EXPECT_GT(needed, 2);
        BlockEnginePtr engine(create_block_engine(*desc, paths));
        ASSERT_TRUE(engine);
        EXPECT_EQ(engine_paths(*engine).encrypt, desc == looping.get() ? EncryptPath::NATIVE_PASSES : EncryptPath::NATIVE);
        std::mt19937 rng(SEED + 9);
        expect_engine_matches(*desc, *engine, rng);
    }
}

TEST(BlockEngine, OnlyTheDirectionsOffTheReferenceAreCompiled)
{
    // The engine on the definition alone takes the memory of the engine
    // itself; each direction on a program takes more, and the same for
    // either direction (its program and the interpreter's copy).
    std::mt19937 rng(SEED + 9);
    const CipherPtr desc = test::derive(test::random_bytes(rng, 16));
    const long none = allocations_of(*desc, {EncryptPath::REFERENCE, DecryptPath::REFERENCE});
    const long encrypt = allocations_of(*desc, {EncryptPath::INTERPRETER, DecryptPath::REFERENCE});
    const long decrypt = allocations_of(*desc, {EncryptPath::REFERENCE, DecryptPath::INTERPRETER});
    const long both = allocations_of(*desc, {EncryptPath::INTERPRETER, DecryptPath::INTERPRETER});
    EXPECT_EQ(none, 1);
    // F's code compiles nothing either.
    if (path_available(EncryptPath::TREE)) {
        EXPECT_EQ(allocations_of(*desc, {EncryptPath::TREE, DecryptPath::TREE}), none);
    }
    EXPECT_GT(encrypt, none);
    EXPECT_EQ(decrypt, encrypt);
    EXPECT_EQ(both, encrypt + decrypt - none);
}

TEST(BlockEngine, RefusedCodeMemoryFallsBackToThePortablePaths)
{
    // With the mapping of code refused, as a system that forbids executable
    // memory would, an engine asked for generated code takes the portable
    // paths and gives the same blocks.
    if (!path_available(EncryptPath::NATIVE))
        GTEST_SKIP() << "this machine has no generated code to refuse";
    std::mt19937 rng(SEED + 4);
    SCOPED_TRACE(testing::Message() << "seed = 0x" << std::hex << SEED + 4);
    for (int i = 0; i < 20; ++i) {
        const CipherPtr desc = test::derive(test::random_bytes(rng, 1 + rng() % 64));
        for (const DecryptPath path : {DecryptPath::NATIVE, DecryptPath::NATIVE_AVX2_8, DecryptPath::NATIVE_AVX2_32,
                                       DecryptPath::NATIVE_AVX512_16}) {
            if (!path_available(path))
                continue;
            refuse_code_mapping(true);
            BlockEnginePtr engine(create_block_engine(*desc, {EncryptPath::NATIVE, path}));
            refuse_code_mapping(false);
            ASSERT_TRUE(engine);
            EXPECT_EQ(engine_paths(*engine).encrypt, portable_paths().encrypt);
            EXPECT_EQ(engine_paths(*engine).decrypt, portable_paths().decrypt);
            expect_engine_matches(*desc, *engine, rng);
            if (HasFatalFailure())
                return;
        }
        // F's code gives way to the tree's walk.
        refuse_code_mapping(true);
        BlockEnginePtr engine(create_block_engine(*desc, {EncryptPath::TREE, DecryptPath::TREE}));
        refuse_code_mapping(false);
        ASSERT_TRUE(engine);
        EXPECT_EQ(engine_paths(*engine).encrypt, EncryptPath::REFERENCE);
        EXPECT_EQ(engine_paths(*engine).decrypt, DecryptPath::REFERENCE);
        expect_engine_matches(*desc, *engine, rng);
        if (HasFatalFailure())
            return;
    }
}

TEST(BlockEngine, PortablePathsMatchTheDefaultPaths)
{
    // The fallback forced through the paths: the portable engine and the
    // default one give the reference's blocks for the same ciphers.
    std::mt19937 rng(SEED + 5);
    SCOPED_TRACE(testing::Message() << "seed = 0x" << std::hex << SEED + 5);
    for (int i = 0; i < 20; ++i) {
        const CipherPtr desc = test::derive(test::random_bytes(rng, 1 + rng() % 64));
        expect_engine_matches(*desc, portable_paths(), rng);
        expect_engine_matches(*desc, default_paths(*desc), rng);
        if (HasFatalFailure())
            return;
    }
}

TEST(BlockEngine, IndependentBlocksOnEveryPathMatchTheReference)
{
    // Each encryption path with the decryption path of the same name, in an
    // engine for chains and in one for independent blocks: independent
    // blocks, and chains too, whichever code the engine made.
    std::mt19937 rng(SEED + 7);
    SCOPED_TRACE(testing::Message() << "seed = 0x" << std::hex << SEED + 7);
    for (int i = 0; i < 12; ++i) {
        const CipherPtr desc = test::derive(test::random_bytes(rng, 1 + rng() % 64));
        for (std::size_t p = 0; p < std::size(ALL_DECRYPT_PATHS); ++p) {
            const EnginePaths paths{ALL_ENCRYPT_PATHS[p], ALL_DECRYPT_PATHS[p]};
            if (!path_available(paths.encrypt) || !path_available(paths.decrypt))
                continue;
            for (const EngineUse use : {EngineUse::CHAINS, EngineUse::INDEPENDENT_BLOCKS})
                for (const bool held_back : {false, true}) {
                    if (held_back && !lanes_512(paths.decrypt))
                        continue;
                    const HeldBack hold(held_back);
                    SCOPED_TRACE(pair_name(paths) + (use == EngineUse::CHAINS ? ", for chains" : ", for blocks") +
                                 (held_back ? ", held back" : ""));
                    BlockEnginePtr engine(create_block_engine(*desc, paths, use));
                    ASSERT_TRUE(engine);
                    ASSERT_EQ(engine_paths(*engine).encrypt, paths.encrypt);
                    ASSERT_EQ(engine_paths(*engine).decrypt, paths.decrypt);
                    expect_independent_matches(*desc, *engine, rng);
                    expect_engine_matches(*desc, *engine, rng);
                    if (HasFatalFailure())
                        return;
                }
        }
    }
}

TEST(BlockEngine, AnEngineForIndependentBlocksTakesTheirFastestPaths)
{
    // The generated lane code where there is some, of AVX-512 where the
    // processor has it, at the width that the key's decryption takes; else
    // the widest kernel; with code memory refused, the kernel in both
    // directions. A narrow block with a small tree and a wide one with a
    // large tree, whose AVX-512 widths differ.
    std::mt19937 rng(SEED + 8);
    SCOPED_TRACE(testing::Message() << "seed = 0x" << std::hex << SEED + 8);
    const test::HandDesc narrow(3, 2, {{0, 1, 0}, {1, 2, 1}, {2, 0, 0}}, {{OP_T, 1}, {OP_R, 0}, {OP_X, 1}});
    std::vector<RoundStep> wide_steps;
    std::vector<FuncNode> wide_tree;
    for (int t = 0; t < 12; ++t)
        wide_steps.push_back({t, (t + 5) % 12, t % 2});
    for (int i = 0; i < 21; ++i)
        wide_tree.push_back({static_cast<Opcode>(i % OPERATOR_COUNT), i % 2});
    const test::HandDesc wide(12, 2, wide_steps, wide_tree);
    const DecryptPath kernel = portable_paths().decrypt;
    std::set<DecryptPath> widths;
    const CipherDesc* descs[] = {&narrow.desc, &wide.desc};
    for (const CipherDesc* desc : descs) {
        const DecryptPath fastest = path_available(DecryptPath::NATIVE_AVX512_16) ? default_paths(*desc).decrypt
                                    : path_available(DecryptPath::NATIVE_AVX2_8)   ? DecryptPath::NATIVE_AVX2_8
                                                                                   : kernel;
        widths.insert(fastest);
        EXPECT_EQ(independent_paths(*desc).decrypt, fastest);
        EXPECT_STREQ(path_name(independent_paths(*desc).encrypt), path_name(fastest));
        for (const bool refused : {false, true}) {
            refuse_code_mapping(refused);
            BlockEnginePtr engine(create_independent_block_engine(*desc));
            refuse_code_mapping(false);
            ASSERT_TRUE(engine);
            const DecryptPath want = refused ? kernel : fastest;
            EXPECT_EQ(engine_paths(*engine).decrypt, want) << (refused ? "code refused" : "code mapped");
            EXPECT_STREQ(path_name(engine_paths(*engine).encrypt), path_name(want));
            expect_independent_matches(*desc, *engine, rng);
        }
    }
    if (path_available(DecryptPath::NATIVE_AVX512_16)) {
        EXPECT_EQ(widths, (std::set<DecryptPath>{DecryptPath::NATIVE_AVX512_16, DecryptPath::NATIVE_AVX512_32}));
    }
}

TEST(NativeCode, IsAFunctionOfTheDescriptionAlone)
{
    // The same description gives the same bytes of code and data, whatever
    // ran before; another description gives other bytes.
    if (!path_available(EncryptPath::NATIVE))
        GTEST_SKIP() << "this machine has no generated code";
    std::mt19937 rng(SEED + 6);
    SCOPED_TRACE(testing::Message() << "seed = 0x" << std::hex << SEED + 6);
    const auto image = [](const CipherDesc& desc, Direction direction, NativeKind kind, int blocks) {
        BlockProgram program;
        EXPECT_TRUE(compile_program(desc, direction, native_costs(), program));
        NativeCode code;
        EXPECT_EQ(generate_native(program, kind, blocks, code), NativeResult::DONE);
        const auto* bytes = static_cast<const unsigned char*>(code.pages);
        std::vector<unsigned char> copy(bytes, bytes + code.mapped);
        free_native(code);
        free_program(program);
        return copy;
    };
    struct Kind {
        Direction direction;
        NativeKind kind;
        int blocks;
    };
    std::vector<Kind> kinds = {{Direction::ENCRYPT, NativeKind::ENCRYPT_CHAIN, 1},
                               {Direction::DECRYPT, NativeKind::DECRYPT_SCALAR, 2}};
    if (path_available(DecryptPath::NATIVE_AVX2_16))
        for (const NativeKind lanes : {NativeKind::BLOCK_LANES_CHAINED, NativeKind::BLOCK_LANES})
            kinds.push_back({Direction::DECRYPT, lanes, 16});
    if (path_available(DecryptPath::NATIVE_AVX512_32))
        for (const NativeKind lanes : {NativeKind::BLOCK_LANES_512_CHAINED, NativeKind::BLOCK_LANES_512})
            kinds.push_back({Direction::DECRYPT, lanes, 32});
    // The loop over the passes has no code for a key whose passes differ in
    // more than their constants: no bytes.
    const auto from_desc_image = [](const CipherDesc& desc, bool grouped) {
        NativeCode code;
        const NativeResult r = grouped ? generate_grouped_encryption(desc, code) : generate_pass_loop(desc, code);
        EXPECT_TRUE(r == NativeResult::DONE || (!grouped && r == NativeResult::NO_CODE));
        const auto* bytes = static_cast<const unsigned char*>(code.pages);
        std::vector<unsigned char> copy(bytes, bytes + code.mapped);
        free_native(code);
        return copy;
    };
    for (int i = 0; i < 10; ++i) {
        const CipherPtr a = test::derive(test::random_bytes(rng, 1 + rng() % 64));
        const CipherPtr b = test::derive(test::random_bytes(rng, 1 + rng() % 64));
        for (const bool grouped : {true, false}) {
            if (!path_available(grouped ? EncryptPath::NATIVE_GROUPED : EncryptPath::NATIVE_PASSES))
                continue;
            const std::vector<unsigned char> first = from_desc_image(*a, grouped);
            const std::vector<unsigned char> other = from_desc_image(*b, grouped);
            if (first.empty() || other.empty())
                continue;
            EXPECT_EQ(from_desc_image(*a, grouped), first) << (grouped ? "grouped encryption" : "loop over the passes");
            EXPECT_NE(other, first) << (grouped ? "grouped encryption" : "loop over the passes");
        }
        for (const Kind& k : kinds) {
            const std::vector<unsigned char> first = image(*a, k.direction, k.kind, k.blocks);
            // Another cipher's code in between, then the first again.
            const std::vector<unsigned char> other = image(*b, k.direction, k.kind, k.blocks);
            EXPECT_EQ(image(*a, k.direction, k.kind, k.blocks), first) << "kind " << static_cast<int>(k.kind);
            EXPECT_NE(other, first) << "kind " << static_cast<int>(k.kind);
        }
    }
}

TEST(NativeCode, SharedLookupsMatchTheReference)
{
    // The lane code looks an index up once for all the T and TK that read it
    // before it is written. Trees whose lookups share the data word, on steps
    // that read a word again in the next round or write it in between, on
    // every lane path against the reference; the plan of the lanes has fewer
    // lookups than the program.
    if (!path_available(DecryptPath::NATIVE_AVX2_8))
        GTEST_SKIP() << "this machine has no generated AVX2 code";
    struct Case {
        const char* name;
        int words;
        std::vector<RoundStep> steps;
        std::vector<FuncNode> nodes;
    };
    const std::vector<Case> cases = {
        // T(T(d, d), d): two lookups of d in one round.
        {"T of T, every word written in turn", 2, {{0, 1, 0}, {1, 0, 1}}, {{OP_T, 1}, {OP_T, 1}, {OP_T, 1}}},
        // T(T(k, d), d): a TK and a T of d.
        {"TK and T, one word read by two rounds", 3, {{0, 1, 1}, {0, 2, 0}, {1, 2, 1}},
         {{OP_T, 0}, {OP_T, 1}, {OP_T, 1}}},
        // T(X(T(k, d), k), d) beside an R of d.
        {"TK under an X, an R beside", 4, {{0, 1, 0}, {0, 2, 1}, {0, 3, 0}, {2, 1, 1}},
         {{OP_T, 0}, {OP_R, 1}, {OP_X, 1}, {OP_T, 1}, {OP_X, 0}, {OP_T, 1}, {OP_X, 0}}},
    };
    std::mt19937 rng(SEED + 8);
    SCOPED_TRACE(testing::Message() << "seed = 0x" << std::hex << SEED + 8);
    const std::vector<Words> extra = {{0u, 31u, 32u, 0xFFFFFFFFu}, {31u, 0u, 0xFFFFFFE0u, 1u}};
    const auto lookups = [](const NativePlanOp* ops, int count) {
        return std::count_if(ops, ops + count, [](const NativePlanOp& op) { return op.op == PROG_T || op.op == PROG_TK; });
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::HandDesc s;
        s.desc.words = c.words;
        s.desc.passes = 2;
        s.steps = c.steps;
        s.nodes = c.nodes;
        for (auto& p : s.desc.P)
            p = rng();
        for (std::size_t i = 0; i < 2 * c.steps.size(); ++i)
            s.K.push_back(rng());
        s.bind();
        for (const Direction direction : {Direction::ENCRYPT, Direction::DECRYPT}) {
            BlockProgram program;
            ASSERT_TRUE(compile_program(s.desc, direction, native_costs(), program));
            std::vector<NativePlanOp> ops(2 * static_cast<std::size_t>(program.length));
            const int planned = plan_native(program, NativeKind::BLOCK_LANES_CHAINED, ops.data());
            std::vector<NativePlanOp> program_ops(static_cast<std::size_t>(program.length));
            for (int i = 0; i < program.length; ++i)
                program_ops[static_cast<std::size_t>(i)] = {program.code[i].op, 0, 0, 0, false, false};
            EXPECT_LT(lookups(ops.data(), planned), lookups(program_ops.data(), program.length));
            free_program(program);
        }
        for (const DecryptPath path : {DecryptPath::NATIVE_AVX2_8, DecryptPath::NATIVE_AVX2_16, DecryptPath::NATIVE_AVX2_32,
                                       DecryptPath::NATIVE_AVX512_16, DecryptPath::NATIVE_AVX512_32})
            if (path_available(path))
                expect_engine_matches(s.desc, {EncryptPath::NATIVE, path}, rng, extra);
        const BlockEnginePtr independent(create_independent_block_engine(s.desc));
        ASSERT_TRUE(independent);
        expect_independent_matches(s.desc, *independent, rng);
    }
}

// A hand-made program through the scalar generated code, chained
// encryption and two blocks of decryption side by side, against `expected`,
// the program's block function computed from the reference operators, on
// pairs of the given blocks. The block has as many words as `out`, which
// names the register of each word at the end.
using BlockFunction = std::function<Words(const Words&)>;

// The program of `code`, which gets its closing PROG_END and owns the
// operations.
BlockProgram hand_program(std::vector<ProgInstr>& code, const std::vector<std::uint8_t>& out, const std::uint32_t* P)
{
    code.push_back({PROG_END, 0, 0, 0, 0});
    BlockProgram program{};
    program.words = static_cast<int>(out.size());
    program.length = static_cast<int>(code.size()) - 1;
    program.code = code.data();
    for (const ProgInstr& in : code)
        program.regs = std::max({program.regs, in.dst + 1, in.a + 1, in.b + 1});
    std::copy(out.begin(), out.end(), program.out_map);
    std::copy(P, P + 32, program.P);
    return program;
}

void expect_program_matches(std::vector<ProgInstr> code, const std::vector<std::uint8_t>& out, const std::uint32_t* P,
                            const BlockFunction& expected, const std::vector<Words>& blocks)
{
    const BlockProgram program = hand_program(code, out, P);
    NativeCode chain, scalar;
    ASSERT_EQ(generate_native(program, NativeKind::ENCRYPT_CHAIN, 1, chain), NativeResult::DONE);
    ASSERT_EQ(generate_native(program, NativeKind::DECRYPT_SCALAR, 2, scalar), NativeResult::DONE);
    const std::size_t words = out.size();
    const Words zero(words, 0u);
    for (std::size_t i = 0; i + 1 < blocks.size(); i += 2) {
        SCOPED_TRACE(testing::Message() << "blocks " << i << " and " << i + 1);
        // Encryption: each block xored with the one before (zero before the
        // first) and then run; decryption: run, then xored with the stored
        // block before (zero before the first).
        Words two = blocks[i];
        two.insert(two.end(), blocks[i + 1].begin(), blocks[i + 1].end());
        Words encrypted = two;
        run_native_encrypt(chain, reinterpret_cast<unsigned char*>(encrypted.data()), 2, zero.data());
        Words want = expected(blocks[i]);
        Words chained(words);
        for (std::size_t w = 0; w < words; ++w)
            chained[w] = blocks[i + 1][w] ^ want[w];
        const Words second = expected(chained);
        want.insert(want.end(), second.begin(), second.end());
        EXPECT_EQ(encrypted, want) << "chained encryption";
        Words decrypted(2 * words);
        run_native_decrypt(scalar, reinterpret_cast<const unsigned char*>(two.data()), zero.data(),
                           reinterpret_cast<unsigned char*>(decrypted.data()), 2);
        want = expected(blocks[i]);
        const Words other = expected(blocks[i + 1]);
        for (std::size_t w = 0; w < words; ++w)
            want.push_back(other[w] ^ blocks[i][w]);
        EXPECT_EQ(decrypted, want) << "decryption of two blocks side by side";
    }
    free_native(chain);
    free_native(scalar);
}

// Blocks of four words, every pair of the given words in places 0 and 1,
// the others made from them.
std::vector<Words> edge_blocks(const std::vector<std::uint32_t>& edges)
{
    std::vector<Words> blocks;
    for (const std::uint32_t e : edges)
        for (const std::uint32_t f : edges)
            blocks.push_back({e, f, f ^ 0x12345678u, e + 0x9E3779B9u});
    return blocks;
}

TEST(NativeCode, ConstantCountsOfRMatchTheReference)
{
    // R with every constant count, in both forms that the scalar code has
    // for it: into another register (the operand is read again) and in the
    // operand's own register (read for the last time). Program: w4 = R(w0, n),
    // w5 = w0 ^ w1, w6 = R(w2, n); the block comes out as w4 w5 w6 w3. The
    // words that R reads include the ones whose top and bottom bits it moves
    // across the word: 2^31, 0, ~0, 1.
    if (!path_available(EncryptPath::NATIVE))
        GTEST_SKIP() << "this machine has no generated code";
    const std::vector<Words> blocks = edge_blocks({0x80000000u, 0u, 0xFFFFFFFFu, 1u, 0x7FFFFFFFu, 0x9E3779B9u});
    const std::uint32_t P[32] = {};
    for (std::uint32_t n = 0; n < 32; ++n) {
        SCOPED_TRACE(testing::Message() << "n = " << n);
        const auto expected = [n](const Words& in) {
            return Words{apply_op(OP_R, in[0], n, nullptr), in[0] ^ in[1], apply_op(OP_R, in[2], n, nullptr), in[3]};
        };
        expect_program_matches({{PROG_RI, 4, 0, 0, n}, {PROG_X, 5, 0, 1, 0}, {PROG_RI, 6, 2, 0, n}}, {4, 5, 6, 3}, P,
                               expected, blocks);
    }
}

TEST(NativeCode, LookupsByTheSameValueMatchTheReference)
{
    // The index of a lookup, kept for the next lookup by the same value: T
    // by w0 and then the table of a TK by w0 (both take b & 31); two T by w3
    // (the low byte, into P's 256 words) and then a table by w3, which needs
    // b & 31 again; a T by w2 read for the last time (the index in w2's own
    // register). Program: w4 = T(w1, w0), w5 = TK(c, w0), w6 = T(w2, w3),
    // w7 = T(w1, w3), w8 = T(w0, w2), w9 = TK(e, w3); out w4, w5 ^ w9, w6,
    // w7 ^ w8. Indices with every high bit of the low byte and above: 31,
    // 32, 0xE0, 0xFF, 0x100, 0xFFFFFFE0.
    if (!path_available(EncryptPath::NATIVE))
        GTEST_SKIP() << "this machine has no generated code";
    std::mt19937 rng(SEED + 7);
    std::uint32_t P[32];
    for (auto& p : P)
        p = rng();
    const std::uint32_t c = 0xA5A5F00Fu, e = 0x0F0F1234u;
    const auto expected = [&P, c, e](const Words& in) {
        const auto t = [&P](std::uint32_t a, std::uint32_t b) { return apply_op(OP_T, a, b, P); };
        return Words{t(in[1], in[0]), t(c, in[0]) ^ t(e, in[3]), t(in[2], in[3]), t(in[1], in[3]) ^ t(in[0], in[2])};
    };
    expect_program_matches({{PROG_T, 4, 1, 0, 0},
                            {PROG_TK, 5, 0, 0, c},
                            {PROG_T, 6, 2, 3, 0},
                            {PROG_T, 7, 1, 3, 0},
                            {PROG_T, 8, 0, 2, 0},
                            {PROG_TK, 9, 0, 3, e},
                            {PROG_X, 7, 7, 8, 0},
                            {PROG_X, 5, 5, 9, 0}},
                           {4, 5, 6, 7}, P, expected,
                           edge_blocks({0u, 31u, 32u, 0xE0u, 0xFFu, 0x100u, 0xFFFFFFE0u, 0x8000007Fu}));
}

TEST(NativeCode, ProductsThatIndexLookupsMatchTheReference)
{
    // A lookup in P by a product read nowhere else takes the product's + 1
    // into its address (the scalar code's P repeats, so the word after
    // P[31] is P[0]); a product that is also the lookup's other operand, or
    // that is read again, keeps its + 1. Program: w4 = M(w0, w1), w5 =
    // T(w2, w4); w6 = MI(w3, c), w7 = T(w6, w6); w8 = M(w1, w2), w9 = T(w3,
    // w8), w10 = w9 ^ w8; out w5, w7, w10, w3. Products whose low five bits
    // are 31, 30 and 0, and the rest.
    if (!path_available(EncryptPath::NATIVE))
        GTEST_SKIP() << "this machine has no generated code";
    std::mt19937 rng(SEED + 8);
    std::uint32_t P[32];
    for (auto& p : P)
        p = rng();
    const std::uint32_t c = 0x1Fu;
    const auto expected = [&P, c](const Words& in) {
        const auto t = [&P](std::uint32_t a, std::uint32_t b) { return apply_op(OP_T, a, b, P); };
        const auto m = [](std::uint32_t a, std::uint32_t b) { return apply_op(OP_M, a, b, nullptr); };
        const std::uint32_t m3 = m(in[1], in[2]);
        return Words{t(in[2], m(in[0], in[1])), t(m(in[3], c), m(in[3], c)), t(in[3], m3) ^ m3, in[3]};
    };
    expect_program_matches({{PROG_M, 4, 0, 1, 0},
                            {PROG_T, 5, 2, 4, 0},
                            {PROG_MI, 6, 3, 0, c},
                            {PROG_T, 7, 6, 6, 0},
                            {PROG_M, 8, 1, 2, 0},
                            {PROG_T, 9, 3, 8, 0},
                            {PROG_X, 10, 9, 8, 0}},
                           {5, 7, 10, 3}, P, expected,
                           edge_blocks({0u, 1u, 30u, 31u, 0x3Fu, 0xFFFFFFFFu, 0x80000001u, 0x9E3779B9u}));
}

TEST(GroupedEncryption, EveryBlockLengthStaysInsideItsBlocks)
{
    // The grouped code loads and stores the block's last words with masks,
    // the loop over the passes hands the words from pass to pass through the
    // block: for every block length, a chain of blocks in a buffer with guard
    // bytes behind it and a chaining block of exactly its length comes out
    // as the reference chain, and the guard bytes as they were.
    if (!path_available(EncryptPath::NATIVE_GROUPED))
        GTEST_SKIP() << "this machine has no grouped encryption";
    std::mt19937 rng(SEED + 7);
    std::printf("seed = 0x%08X\n", SEED + 7);
    constexpr std::size_t GUARD = 64;
    for (int words = 2; words <= MAX_WORDS; ++words)
    for (const EncryptPath path : {EncryptPath::NATIVE_GROUPED, EncryptPath::NATIVE_PASSES}) {
        SCOPED_TRACE(testing::Message() << words << " words, " << path_name(path));
        test::HandDesc h = make_synthetic(rng);
        h.desc.words = words;
        for (RoundStep& st : h.steps) {
            st.target %= words;
            st.source = (st.target + 1 + st.source % (words - 1)) % words;
        }
        h.bind();
        h.desc.words = words;
        BlockEnginePtr engine(create_block_engine(h.desc, {path, DecryptPath::INTERPRETER}));
        ASSERT_TRUE(engine);
        const std::size_t bs = 4 * static_cast<std::size_t>(words);
        const std::size_t count = 1 + rng() % 5;
        test::Bytes buffer = test::random_bytes(rng, count * bs + GUARD);
        test::Bytes want(buffer.begin(), buffer.begin() + static_cast<long>(count * bs));
        const Words start = random_words(rng, static_cast<std::size_t>(words));
        Words chain = start;
        Words block(static_cast<std::size_t>(words));
        for (std::size_t i = 0; i < count; ++i) {
            load_block(block.data(), want.data() + i * bs, words);
            for (int w = 0; w < words; ++w)
                block[static_cast<std::size_t>(w)] ^= chain[static_cast<std::size_t>(w)];
            E(h.desc, block.data());
            store_block(want.data() + i * bs, block.data(), words);
            chain = block;
        }
        const test::Bytes guard(buffer.end() - static_cast<long>(GUARD), buffer.end());
        Words got_chain = start;
        engine_encrypt_blocks(*engine, buffer.data(), count, got_chain.data());
        EXPECT_TRUE(std::equal(want.begin(), want.end(), buffer.begin()));
        EXPECT_TRUE(std::equal(guard.begin(), guard.end(), buffer.end() - static_cast<long>(GUARD)));
        EXPECT_EQ(got_chain, chain);
    }
}

TEST(NativeCode, LaneCodeOfEveryBlockLengthStaysInItsRoom)
{
    // The lane code moves its blocks between the layouts in groups of eight
    // words and stores up to 28 bytes past its blocks: for every block
    // length, every lane kind and width (AVX2 and AVX-512), one call on
    // blocks with the chaining block right in front of them gives the
    // reference's blocks, leaves the input as it was, and writes nothing
    // past the 32 bytes of room behind the output.
    struct LaneKind {
        DecryptPath path;  // the engine path that runs the kind
        NativeKind kind;
        bool held_back;    // the AVX-512 code without VBMI2
    };
    const LaneKind kinds[] = {
        {DecryptPath::NATIVE_AVX2_8, NativeKind::BLOCK_LANES_CHAINED, false},
        {DecryptPath::NATIVE_AVX2_32, NativeKind::BLOCK_LANES, false},
        {DecryptPath::NATIVE_AVX2_16, NativeKind::BLOCK_LANES_CHAINED, false},
        {DecryptPath::NATIVE_AVX512_16, NativeKind::BLOCK_LANES_512_CHAINED, false},
        {DecryptPath::NATIVE_AVX512_16, NativeKind::BLOCK_LANES_512, false},
        {DecryptPath::NATIVE_AVX512_32, NativeKind::BLOCK_LANES_512_CHAINED, false},
        {DecryptPath::NATIVE_AVX512_32, NativeKind::BLOCK_LANES_512, false},
        {DecryptPath::NATIVE_AVX512_16, NativeKind::BLOCK_LANES_512_CHAINED, true},
        {DecryptPath::NATIVE_AVX512_32, NativeKind::BLOCK_LANES_512, true},
    };
    std::mt19937 rng(SEED + 9);
    std::printf("seed = 0x%08X\n", SEED + 9);
    constexpr std::size_t ROOM = LANE_CODE_ROOM, GUARD = 64;
    int ran = 0;
    for (int words = 2; words <= MAX_WORDS; ++words) {
        // A short program (one step per word, trees of three leaves, two
        // passes): what is tested is the way in and out, and valgrind's
        // translation of a long straight line of lane code runs out of room.
        test::HandDesc h;
        h.desc.words = words;
        h.desc.passes = 2;
        for (int t = 0; t < words; ++t)
            h.steps.push_back({t, (t + 1 + static_cast<int>(rng() % static_cast<unsigned>(words - 1))) % words,
                               static_cast<int>(rng() % 2)});
        for (int i = 0; i < 3; ++i)
            h.nodes.push_back({static_cast<Opcode>(rng() % OPERATOR_COUNT), static_cast<int>(rng() % 2)});
        for (auto& p : h.desc.P)
            p = rng();
        for (int i = 0; i < 2 * words; ++i)
            h.K.push_back(rng());
        h.bind();
        BlockProgram program;
        ASSERT_TRUE(compile_program(h.desc, Direction::DECRYPT, native_costs(), program));
        const std::size_t bs = 4 * static_cast<std::size_t>(words);
        for (const LaneKind& k : kinds) {
            if (!path_available(k.path))
                continue;
            const int lanes = path_blocks(k.path);
            SCOPED_TRACE(testing::Message() << words << " words, " << path_name(k.path) << ", kind "
                                            << static_cast<int>(k.kind) << (k.held_back ? ", held back" : ""));
            NativeCode code;
            {
                const HeldBack hold(k.held_back);
                ASSERT_EQ(generate_native(program, k.kind, lanes, code), NativeResult::DONE);
            }
            ASSERT_EQ(code.lanes, lanes);
            const std::size_t n = static_cast<std::size_t>(lanes);
            // The chaining block, the blocks, the room they may read.
            test::Bytes in = test::random_bytes(rng, (n + 1) * bs + ROOM);
            test::Bytes out = test::random_bytes(rng, n * bs + ROOM + GUARD);
            const test::Bytes in_before = in, before = out;
            run_native_lanes(code, in.data() + bs, in.data(), out.data());
            free_native(code);
            const bool chained = chained_lane_kind(k.kind);
            Words block(static_cast<std::size_t>(words)), prev(static_cast<std::size_t>(words));
            for (std::size_t i = 0; i < n; ++i) {
                load_block(block.data(), in.data() + (i + 1) * bs, words);
                load_block(prev.data(), in.data() + i * bs, words);
                D(h.desc, block.data());
                for (std::size_t w = 0; chained && w < block.size(); ++w)
                    block[w] ^= prev[w];
                Words got(static_cast<std::size_t>(words));
                load_block(got.data(), out.data() + i * bs, words);
                ASSERT_EQ(got, block) << "block " << i;
            }
            EXPECT_TRUE(std::equal(out.end() - static_cast<long>(GUARD), out.end(), before.end() - static_cast<long>(GUARD)))
                << "written past the room";
            EXPECT_EQ(in, in_before) << "the input changed";
            ++ran;
        }
        free_program(program);
    }
    if (ran == 0)
        GTEST_SKIP() << "this machine has no generated lane code";
}

// A hand-made program (registers as in expect_program_matches) through the
// AVX-512 lane code for independent blocks, 16 and 32 lanes, held back or
// not, against `expected` on the blocks (32 of them); `planned` checks the
// generator's plan of it first.
void expect_lanes_512_match(std::vector<ProgInstr> code, const std::vector<std::uint8_t>& out, const std::uint32_t* P,
                            const BlockFunction& expected, const std::vector<Words>& blocks, bool held_back,
                            const std::function<void(const NativePlanOp*, int)>& planned = nullptr)
{
    const BlockProgram program = hand_program(code, out, P);
    if (planned) {
        std::vector<NativePlanOp> ops(2 * code.size());
        planned(ops.data(), plan_native(program, NativeKind::BLOCK_LANES_512, ops.data()));
    }
    ASSERT_EQ(blocks.size(), 32u);
    const std::size_t words = out.size();
    Words in(32 * words + LANE_CODE_ROOM / 4), got(32 * words + LANE_CODE_ROOM / 4);
    for (std::size_t i = 0; i < 32; ++i)
        std::copy(blocks[i].begin(), blocks[i].end(), in.begin() + static_cast<long>(i * words));
    for (const int lanes : {16, 32}) {
        SCOPED_TRACE(testing::Message() << lanes << " lanes" << (held_back ? ", held back" : ""));
        NativeCode lane_code;
        {
            const HeldBack hold(held_back);
            ASSERT_EQ(generate_native(program, NativeKind::BLOCK_LANES_512, lanes, lane_code), NativeResult::DONE);
        }
        for (int call = 0; call < 32 / lanes; ++call) {
            const std::size_t at = words * static_cast<std::size_t>(lanes * call);
            run_native_lanes(lane_code, reinterpret_cast<const unsigned char*>(in.data() + at), nullptr,
                             reinterpret_cast<unsigned char*>(got.data() + at));
        }
        free_native(lane_code);
        for (std::size_t i = 0; i < 32; ++i)
            EXPECT_EQ(Words(got.begin() + static_cast<long>(i * words), got.begin() + static_cast<long>((i + 1) * words)),
                      expected(blocks[i]))
                << "block " << i;
    }
}

// 32 blocks: counts 0 to 31 in word 1 and 31 down to 0 in word 2, their
// other bits clear in the first set and random in the second; words 0 and
// 3 the words whose top and bottom bits R moves across, then random ones.
std::vector<std::vector<Words>> count_blocks(std::mt19937& rng)
{
    const std::uint32_t edges[] = {0x80000000u, 1u, 0xFFFFFFFFu, 0x7FFFFFFFu, 0u, 0x80000001u};
    std::vector<std::vector<Words>> sets(2);
    for (std::size_t set = 0; set < 2; ++set)
        for (std::uint32_t i = 0; i < 32; ++i) {
            const std::uint32_t high = set == 0 ? 0u : rng() & ~31u;
            const std::uint32_t w0 = i < 2 * std::size(edges) ? edges[i % std::size(edges)] : rng();
            const std::uint32_t w3 = i < 2 * std::size(edges) ? edges[(i + 3) % std::size(edges)] : rng();
            sets[set].push_back({w0, i | high, (31 - i) | (high ^ ~31u), w3});
        }
    return sets;
}

TEST(NativeCode, LaneRoundsOfEveryCountMatchTheReference)
{
    // R in the AVX-512 lane code, by VBMI2's double shift where the
    // processor has it and held back to the plain shifts: every count with
    // the other bits of the count clear and set, into a new register, into
    // its operand's, into its count's, and with the count its own operand.
    // Program: w4 = R(w0, w1), w0 = R(w0, w2), w2 = R(w3, w2), w5 = R(w1,
    // w1); the block comes out as w4 w0 w2 w5.
    if (!path_available(DecryptPath::NATIVE_AVX512_16))
        GTEST_SKIP() << "this machine has no AVX-512 lane code";
    std::mt19937 rng(SEED + 11);
    const std::uint32_t P[32] = {};
    const auto expected = [](const Words& in) {
        return Words{apply_op(OP_R, in[0], in[1], nullptr), apply_op(OP_R, in[0], in[2], nullptr),
                     apply_op(OP_R, in[3], in[2], nullptr), apply_op(OP_R, in[1], in[1], nullptr)};
    };
    for (const std::vector<Words>& blocks : count_blocks(rng))
        for (const bool held_back : {false, true})
            expect_lanes_512_match({{PROG_R, 4, 0, 1, 0}, {PROG_R, 0, 0, 2, 0}, {PROG_R, 2, 3, 2, 0}, {PROG_R, 5, 1, 1, 0}},
                                   {4, 0, 2, 5}, P, expected, blocks, held_back);
}

TEST(NativeCode, LaneCodeHeldBackTakesNoDoubleShifts)
{
    // Where the processor has VBMI2 (asked of the compiler's own check,
    // not the engine's), the code of an R is one instruction shorter than
    // held back; elsewhere the two are the same code.
    if (!path_available(DecryptPath::NATIVE_AVX512_16))
        GTEST_SKIP() << "this machine has no AVX-512 lane code";
    std::vector<ProgInstr> code = {{PROG_R, 2, 0, 1, 0}};
    const std::uint32_t P[32] = {};
    const BlockProgram program = hand_program(code, {2, 1}, P);
    int instructions[2] = {};
    for (const bool held_back : {false, true}) {
        const HeldBack hold(held_back);
        NativeCode lane_code;
        ASSERT_EQ(generate_native(program, NativeKind::BLOCK_LANES_512, 16, lane_code), NativeResult::DONE);
        instructions[held_back ? 1 : 0] = lane_code.counts.instructions;
        free_native(lane_code);
    }
#if defined(__x86_64__)
    const bool vbmi2 = __builtin_cpu_supports("avx512vbmi2");
#else
    const bool vbmi2 = false;
#endif
    EXPECT_EQ(instructions[1] - instructions[0], vbmi2 ? 1 : 0);
}

TEST(NativeCode, LaneTablesOfRWithAConstantMatchTheReference)
{
    // The AVX-512 lane code looks R with a constant left operand up in a
    // table of its 32 results (an xor that reads nothing else folded in),
    // one permutation of the table's two halves: every count, with the
    // count's other bits clear and set, into another register and into the
    // count's own. Program: w4 = R(k1, w1) ^ c, w2 = R(k2, w2); the block
    // comes out as w4 w2 w0 w3.
    if (!path_available(DecryptPath::NATIVE_AVX512_16))
        GTEST_SKIP() << "this machine has no AVX-512 lane code";
    std::mt19937 rng(SEED + 10);
    const std::uint32_t constants[] = {0x80000000u, 1u, 0xFFFFFFFFu, 0x7FFFFFFEu, 0x9E3779B9u};
    constexpr std::uint32_t C = 0x5A5AA5A5u;
    std::uint32_t P[32] = {};
    for (std::uint32_t& p : P)
        p = rng();
    const auto both_looked_up = [](const NativePlanOp* ops, int n) {
        ASSERT_EQ(n, 2) << "the xor is not in the table";
        EXPECT_TRUE(ops[0].lookup && ops[1].lookup);
    };
    for (const std::vector<Words>& blocks : count_blocks(rng))
        for (const std::uint32_t k1 : constants)
            for (const std::uint32_t k2 : constants) {
                SCOPED_TRACE(testing::Message() << std::hex << "k1 " << k1 << ", k2 " << k2);
                const auto expected = [&](const Words& in) {
                    return Words{apply_op(OP_R, k1, in[1], nullptr) ^ C, apply_op(OP_R, k2, in[2], nullptr), in[0], in[3]};
                };
                expect_lanes_512_match({{PROG_RK, 5, 0, 1, k1}, {PROG_XI, 4, 5, 0, C}, {PROG_RK, 2, 0, 2, k2}},
                                       {4, 2, 0, 3}, P, expected, blocks, false, both_looked_up);
            }
}
