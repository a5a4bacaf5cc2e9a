// cipher_key and its quality test: verdicts against the emitted diffusion
// test built with cc and run, keys made by `new`, files that must stay as
// they were, messages and statuses.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/block_transform.h"
#include "keytool/key_quality.h"
#include "tests/support/test_support.h"

namespace {

constexpr std::uint32_t SEED = 0x6B657931;

std::string summary_line(const CipherDesc& d)
{
    char line[128];
    std::snprintf(line, sizeof line, "blocksize = %d, rounds = %d * %d, funcsize = %d\n", d.words * 4, d.steps,
                  d.passes, d.funcsize);
    return line;
}

// The figures of one direction in the report of cipher_key.
struct Figures {
    double percent;
    double bias;
    int input;
    int output;
    double entropy;
};

std::optional<Figures> parse_figures(const std::string& text, char direction)
{
    const char head[] = {'\n', direction, ':', ' ', '\0'};
    const std::size_t at = text.find(head);
    if (at == std::string::npos)
        return std::nullopt;
    Figures f{};
    char format[128];
    std::snprintf(format, sizeof format,
                  "%c: bits changed %%lf%%%%, worst bias %%lf (input bit %%d, output bit %%d), entropy %%lf",
                  direction);
    if (std::sscanf(text.c_str() + at + 1, format, &f.percent, &f.bias, &f.input, &f.output, &f.entropy) != 5)
        return std::nullopt;
    return f;
}

// The share of changed bits that the emitted diffusion test of the key
// reports (cc, one thread, one second), and the number of sample blocks it
// went through; nothing when cc is missing.
struct Emitted {
    double percent;
    double samples;
};

std::optional<Emitted> emitted_share(const test::Bytes& key)
{
    test::TempDir dir;
    test::write_file(dir.file("k"), key);
    const test::RunResult gen = test::run(CIPHER_GEN, {"k", "-t", "difftest.c"}, dir.path());
    EXPECT_EQ(gen.status, 0) << gen.out;
    const test::RunResult cc =
        test::shell("cd '" + dir.path() + "' && cc -O2 -o difftest difftest.c -lm -pthread");
    EXPECT_EQ(cc.status, 0) << cc.out;
    const test::RunResult r = test::run(dir.file("difftest"), {"1", "1"});
    EXPECT_EQ(r.status, 0) << r.out;
    unsigned long long processed = 0, changed = 0;
    double rate = 0, percent = 0;
    if (std::sscanf(r.out.c_str(), "Bits processed: %llu (%lfMbit/s) Bits changed: %llu (%lf%%)", &processed, &rate,
                    &changed, &percent) != 4) {
        ADD_FAILURE() << "not a report:\n" << r.out;
        return std::nullopt;
    }
    const double bits = 32.0 * test::derive(key)->words;
    return Emitted{percent, static_cast<double>(processed) / (bits * bits)};
}

// The spread of the share of changed bits of E from one sample block to the
// next, by the reference evaluator over blocks of another seed.
double share_spread(const CipherDesc& desc, std::uint32_t seed)
{
    std::mt19937 rng(seed);
    const int words = desc.words;
    std::vector<double> shares;
    std::vector<std::uint32_t> in(static_cast<std::size_t>(words)), out0, out;
    for (int s = 0; s < 48; ++s) {
        for (auto& w : in)
            w = static_cast<std::uint32_t>(rng());
        out0 = in;
        E(desc, out0.data());
        long changed = 0;
        for (int i = 0; i < 32 * words; ++i) {
            out = in;
            out[static_cast<std::size_t>(i / 32)] ^= 1u << (i % 32);
            E(desc, out.data());
            for (std::size_t k = 0; k < out.size(); ++k)
                changed += std::popcount(out[k] ^ out0[k]);
        }
        shares.push_back(static_cast<double>(changed) / (1024.0 * words * words));
    }
    double mean = 0, var = 0;
    for (double x : shares)
        mean += x / static_cast<double>(shares.size());
    for (double x : shares)
        var += (x - mean) * (x - mean) / static_cast<double>(shares.size() - 1);
    return std::sqrt(var);
}

// The emitted test and cipher_key measure the same figure of the same
// cipher from different sample blocks: they must agree within five standard
// errors of the two means.
void expect_same_share(const test::Bytes& key, double check_percent, int check_samples, const Emitted& emitted)
{
    const CipherPtr desc = test::derive(key);
    const double spread = 100.0 * share_spread(*desc, SEED + 99);
    const double tolerance = 5.0 * spread * std::sqrt(1.0 / check_samples + 1.0 / emitted.samples) + 0.002;
    EXPECT_NEAR(emitted.percent, check_percent, tolerance)
        << "spread per sample " << spread << "%, " << check_samples << " and " << emitted.samples << " samples";
}

struct CheckRun {
    int status;
    std::string out;
};

CheckRun check(const test::Bytes& key)
{
    test::TempDir dir;
    test::write_file(dir.file("k"), key);
    const test::RunResult r = test::run(CIPHER_KEY, {"check", "k"}, dir.path());
    return {r.status, r.out};
}

// Keys of cheap shapes found from the seed whose in-process figures satisfy
// the predicate.
template <typename Pred>
std::vector<test::Bytes> search_keys(std::uint32_t seed, std::size_t wanted, Pred pred)
{
    std::printf("search seed = 0x%08X\n", seed);
    std::mt19937 rng(seed);
    std::vector<test::Bytes> found;
    for (int i = 0; i < 400 && found.size() < wanted; ++i) {
        test::Bytes key = test::random_bytes(rng, 1 + rng() % 48);
        const CipherPtr desc = test::derive(key);
        if (desc->words > 12 || desc->steps * desc->passes > 300)
            continue;
        KeyQuality q;
        EXPECT_TRUE(measure_key_quality(*desc, q));
        if (pred(q))
            found.push_back(key);
    }
    return found;
}

// Counts afresh, by the reference evaluator over blocks of another seed, how
// often flipping `input` changes `output` of E or D.
double pair_share(const CipherDesc& desc, bool encrypt, int input, int output, int samples, std::uint32_t seed)
{
    std::mt19937 rng(seed);
    std::vector<std::uint32_t> a(static_cast<std::size_t>(desc.words)), b;
    int changed = 0;
    for (int s = 0; s < samples; ++s) {
        for (auto& w : a)
            w = static_cast<std::uint32_t>(rng());
        b = a;
        b[static_cast<std::size_t>(input / 32)] ^= 1u << (input % 32);
        (encrypt ? E : D)(desc, a.data());
        (encrypt ? E : D)(desc, b.data());
        const std::size_t word = static_cast<std::size_t>(output / 32);
        changed += static_cast<int>(((a[word] ^ b[word]) >> (output % 32)) & 1u);
    }
    return static_cast<double>(changed) / samples;
}

bool have_cc()
{
    return test::have_command("cc");
}

}  // namespace

TEST(CipherKey, KeysThatTheEmittedTestPutsUnderFortyPercentAreWeak)
{
    if (!have_cc())
        GTEST_SKIP() << "cc is not installed: the emitted diffusion test cannot be built";
    const std::vector<test::Bytes> keys =
        search_keys(SEED, 2, [](const KeyQuality& q) { return q.encryption.changed < 0.38; });
    ASSERT_EQ(keys.size(), 2u);
    for (const test::Bytes& key : keys) {
        const std::optional<Emitted> emitted = emitted_share(key);
        ASSERT_TRUE(emitted);
        EXPECT_LT(emitted->percent, 40.0);
        const CheckRun r = check(key);
        EXPECT_EQ(r.status, 2) << r.out;
        EXPECT_NE(r.out.find("\nVerdict: weak ("), std::string::npos) << r.out;
        const std::optional<Figures> e = parse_figures(r.out, 'E');
        ASSERT_TRUE(e) << r.out;
        KeyQuality q;
        ASSERT_TRUE(measure_key_quality(*test::derive(key), q));
        expect_same_share(key, e->percent, q.samples, *emitted);
    }
}

bool near_one_half(const DirectionFigures& f)
{
    return std::fabs(f.changed - 0.5) < 0.002;
}

// Near one half, a key is good unless some pair of bits is biased: the good
// ones measure near one half in the emitted test too, and the biased pair
// of a weak one shows its bias again, counted afresh on other blocks.
TEST(CipherKey, KeysNearOneHalfPassUnlessAPairIsBiased)
{
    if (!have_cc())
        GTEST_SKIP() << "cc is not installed: the emitted diffusion test cannot be built";
    const std::vector<test::Bytes> good = search_keys(SEED + 1, 2, [](const KeyQuality& q) {
        return near_one_half(q.encryption) && near_one_half(q.decryption) && q.good;
    });
    const std::vector<test::Bytes> biased = search_keys(SEED + 2, 2, [](const KeyQuality& q) {
        return near_one_half(q.encryption) && near_one_half(q.decryption) && !q.good;
    });
    ASSERT_EQ(good.size(), 2u);
    ASSERT_EQ(biased.size(), 2u);
    for (const test::Bytes& key : good) {
        KeyQuality q;
        ASSERT_TRUE(measure_key_quality(*test::derive(key), q));
        const CheckRun r = check(key);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_NE(r.out.find("\nVerdict: good\n"), std::string::npos) << r.out;
        const std::optional<Emitted> emitted = emitted_share(key);
        ASSERT_TRUE(emitted);
        EXPECT_NEAR(emitted->percent, 50.0, 1.0);
        expect_same_share(key, 100.0 * q.encryption.changed, q.samples, *emitted);
    }
    for (const test::Bytes& key : biased) {
        const CipherPtr desc = test::derive(key);
        KeyQuality q;
        ASSERT_TRUE(measure_key_quality(*desc, q));
        const CheckRun r = check(key);
        EXPECT_EQ(r.status, 2) << r.out;
        EXPECT_NE(r.out.find(" worst bias out of bounds)\n"), std::string::npos) << r.out;
        const bool e_biased = !q.encryption.bias_passed;
        const DirectionFigures& f = e_biased ? q.encryption : q.decryption;
        // The worst of many pairs is measured with its noise, so its bias
        // may be smaller than it looked; it must still be there: 20000 fresh
        // samples of a pair without bias stray by five standard deviations
        // (0.0177) with a probability below 1e-6.
        const double share = pair_share(*desc, e_biased, f.worst_input, f.worst_output, 20000, SEED + 7);
        EXPECT_GT(std::fabs(share - 0.5), 5 * 0.5 / std::sqrt(20000.0))
            << "pair " << f.worst_input << " -> " << f.worst_output << ": " << share << "\n" << r.out;
    }
}

TEST(CipherKey, NewMakesAKeyThatPassesCheckAndTheEmittedTest)
{
    test::TempDir dir;
    const test::RunResult made = test::run(CIPHER_KEY, {"new", "fresh.key"}, dir.path());
    ASSERT_EQ(made.status, 0) << made.out;
    const test::Bytes key = test::read_file(dir.file("fresh.key"));
    EXPECT_EQ(key.size(), 32u);
    struct stat st{};
    ASSERT_EQ(stat(dir.file("fresh.key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // The summary line is cipher_gen's, and check finds the same figures.
    const test::RunResult gen = test::run(CIPHER_GEN, {"fresh.key"}, dir.path());
    EXPECT_EQ(made.out.substr(0, gen.out.size()), gen.out);
    const test::RunResult checked = test::run(CIPHER_KEY, {"check", "fresh.key"}, dir.path());
    EXPECT_EQ(checked.status, 0) << checked.out;
    EXPECT_EQ(checked.out, made.out);
    EXPECT_NE(checked.out.find("\nVerdict: good\n"), std::string::npos) << checked.out;

    if (!have_cc())
        GTEST_SKIP() << "cc is not installed: the emitted diffusion test cannot be built";
    const std::optional<Emitted> emitted = emitted_share(key);
    ASSERT_TRUE(emitted);
    EXPECT_NEAR(emitted->percent, 50.0, 1.0);
}

TEST(CipherKey, NewTakesTheKeyLength)
{
    test::TempDir dir;
    for (const std::size_t bytes : {16u, 100u, 4096u}) {
        char name[16], length[16];
        std::snprintf(name, sizeof name, "k%zu", bytes);
        std::snprintf(length, sizeof length, "%zu", bytes);
        const test::RunResult r = test::run(CIPHER_KEY, {"new", name, length}, dir.path());
        EXPECT_EQ(r.status, 0) << r.out;
        const test::Bytes key = test::read_file(dir.file(name));
        EXPECT_EQ(key.size(), bytes);
        EXPECT_EQ(r.out.substr(0, summary_line(*test::derive(key)).size()), summary_line(*test::derive(key)));
    }
    // Keys drawn from the system's source differ.
    const test::Bytes longer = test::read_file(dir.file("k100"));
    EXPECT_NE(test::read_file(dir.file("k16")), test::Bytes(longer.begin(), longer.begin() + 16));
}

TEST(CipherKey, NewNeverReplacesAFile)
{
    test::TempDir dir;
    test::write_file(dir.file("precious"), std::string("not to be lost\n"));
    ASSERT_EQ(chmod(dir.file("precious").c_str(), 0644), 0);
    ASSERT_EQ(symlink("nowhere", dir.file("dangling").c_str()), 0);
    for (const std::string name : {"precious", "dangling"}) {
        const test::RunResult r = test::run(CIPHER_KEY, {"new", name}, dir.path());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "Can not create " + name + ": file exists\n");
    }
    EXPECT_EQ(test::read_text(dir.file("precious")), "not to be lost\n");
    struct stat st{};
    ASSERT_EQ(stat(dir.file("precious").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_FALSE(test::file_exists(dir.file("nowhere")));
}

TEST(CipherKey, Messages)
{
    test::TempDir dir;
    mkdir(dir.file("folder").c_str(), 0700);
    const std::string usage =
        std::string(CIPHER_KEY) + " new <keyfile> [bytes]\n" + CIPHER_KEY + " check <keyfile>\n" + CIPHER_KEY +
        " draw <keyfile> <out.svg>\n\n"
        "new     Write a new key of [bytes] random bytes (16 to 4096, default 32)\n"
        "        whose cipher passes the quality test; never replaces a file\n"
        "check   Test the cipher of <keyfile>: status 0 when it passes, 2 when weak\n"
        "draw    Test it as check does and draw the cipher and where it is weak as SVG\n";
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    const Case cases[] = {
        {{}, usage},
        {{"check"}, usage},
        {{"new"}, usage},
        {{"make", "k"}, usage},
        {{"Check", "k"}, usage},
        {{"draw"}, usage},
        {{"draw", "k"}, usage},
        {{"draw", "missing", "k.svg"}, "Can not open missing\n"},
        {{"draw", "folder", "k.svg"}, "Can not read folder\n"},
        {{"check", "missing"}, "Can not open missing\n"},
        {{"check", "folder"}, "Can not read folder\n"},
        {{"new", "k", "15"}, "Invalid key length: 15 (16 to 4096 bytes)\n"},
        {{"new", "k", "4097"}, "Invalid key length: 4097 (16 to 4096 bytes)\n"},
        {{"new", "k", "32x"}, "Invalid key length: 32x (16 to 4096 bytes)\n"},
        {{"new", "k", "-32"}, "Invalid key length: -32 (16 to 4096 bytes)\n"},
        {{"new", "k", ""}, "Invalid key length:  (16 to 4096 bytes)\n"},
        {{"new", "no/such/folder/k"}, "Can not create no/such/folder/k\n"},
    };
    for (const Case& c : cases) {
        const test::RunResult r = test::run(CIPHER_KEY, c.args, dir.path());
        std::string line;
        for (const auto& a : c.args)
            line += " '" + a + "'";
        EXPECT_EQ(r.status, 1) << line;
        EXPECT_EQ(r.out, c.out) << line;
    }
    // No refused run left a key or a drawing behind.
    EXPECT_FALSE(test::file_exists(dir.file("k")));
    EXPECT_FALSE(test::file_exists(dir.file("k.svg")));
}

TEST(CipherKey, DrawWritesLikeEveryOtherOutput)
{
    // The report of check, then the drawing, written whole or not at all;
    // the status is the drawing's, whatever the verdict.
    test::TempDir dir;
    const test::Bytes key = test::read_file(SAMPLE_KEY);
    test::write_file(dir.file("k"), key);
    const CheckRun checked = check(key);
    test::write_file(dir.file("old.svg"), std::string("an older drawing\n"));
    ASSERT_EQ(chmod(dir.file("old.svg").c_str(), 0640), 0);
    struct Case {
        std::string out;
        int status;
        std::string message;  // after the report
    };
    const Case cases[] = {
        {"new.svg", 0, ""},
        {"old.svg", 0, ""},
        {"k", 1, "Can not create k: same file as k\n"},
        {"./k", 1, "Can not create ./k: same file as k\n"},
        {"no/such/folder/k.svg", 1, "Can not create no/such/folder/k.svg\n"},
    };
    for (const Case& c : cases) {
        const test::RunResult r = test::run(CIPHER_KEY, {"draw", "k", c.out}, dir.path());
        EXPECT_EQ(r.status, c.status) << c.out << "\n" << r.out;
        EXPECT_EQ(r.out, checked.out + c.message) << c.out;
    }
    EXPECT_EQ(test::read_file(dir.file("k")), key);
    EXPECT_EQ(test::read_text(dir.file("new.svg")).rfind("<?xml", 0), 0u);
    EXPECT_EQ(test::read_file(dir.file("old.svg")), test::read_file(dir.file("new.svg")));
    struct stat st{};
    ASSERT_EQ(stat(dir.file("new.svg").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(dir.file("old.svg").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(CipherKey, TheVerdictIsTheSameOnEveryRun)
{
    // The sample key changes about 48.4 % of the bits: weak, every time.
    const test::Bytes key = test::read_file(SAMPLE_KEY);
    const CheckRun first = check(key);
    EXPECT_EQ(first.status, 2) << first.out;
    const std::string summary = summary_line(*test::derive(key));
    EXPECT_EQ(summary, "blocksize = 32, rounds = 11 * 8, funcsize = 17\n");
    EXPECT_EQ(first.out.substr(0, summary.size()), summary);
    char seed_line[96];
    std::snprintf(seed_line, sizeof seed_line, "\nSamples: %d blocks from seed %llu,", sample_count(*test::derive(key)),
                  static_cast<unsigned long long>(SAMPLE_SEED));
    EXPECT_NE(first.out.find(seed_line), std::string::npos) << first.out;
    const std::optional<Figures> e = parse_figures(first.out, 'E');
    ASSERT_TRUE(e) << first.out;
    EXPECT_NEAR(e->percent, 48.4, 0.1);
    for (int run = 0; run < 2; ++run) {
        const CheckRun again = check(key);
        EXPECT_EQ(again.status, first.status);
        EXPECT_EQ(again.out, first.out);
    }
}

TEST(KeyQuality, TheBoundFollowsTheSamplesAndThePairs)
{
    // A pair without bias strays by the bound with probability at most
    // FALSE_ALARM / pairs (Hoeffding), which the bound inverts.
    for (const int words : {2, 8, 31})
        for (const int samples : {MIN_SAMPLES, 500, MAX_SAMPLES}) {
            const double t = avalanche_bound(samples, words);
            const double pairs = 1024.0 * words * words;
            EXPECT_NEAR(pairs * 2 * std::exp(-2.0 * samples * t * t), FALSE_ALARM, FALSE_ALARM * 1e-9);
            // Even the fewest samples of the longest block tell a pair that
            // never (or always) changes.
            EXPECT_LT(t, 0.5);
        }
}

TEST(KeyQuality, SampleCountsStayInTheirRange)
{
    std::mt19937 rng(SEED + 3);
    SCOPED_TRACE(testing::Message() << "seed = 0x" << std::hex << SEED + 3);
    for (int i = 0; i < 200; ++i) {
        const CipherPtr desc = test::derive(test::random_bytes(rng, 1 + rng() % 64));
        const int n = sample_count(*desc);
        EXPECT_GE(n, MIN_SAMPLES);
        EXPECT_LE(n, MAX_SAMPLES);
        EXPECT_GE(round_cost(*desc), 3);
        EXPECT_LE(round_cost(*desc), desc->funcsize + 1);
    }
}
