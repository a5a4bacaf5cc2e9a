// The emitted diffusion test: its text against a golden file, and the program
// built by real compilers (native and for Windows) and run.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <random>
#include <vector>

#include "core/block_transform.h"
#include "tests/support/golden.h"
#include "tests/support/test_support.h"

namespace {

// The golden file tests/golden/diffusion_small_test.c is rewritten by a run
// with CIPHER_UPDATE_GOLDEN=1 (tests/support/golden.h).
const std::string SMALL_KEY = std::string(FIXTURE_DIR) + "/diffusion_small.key";

// Keys whose ciphers diffuse well: every output bit changes with a share
// within 50 % +- 2 % of the flips (found by measuring with the core's E).
constexpr const char* KILO = "kilo";        // 6 words, 18 steps x 4 passes
constexpr const char* ZULU = "zulu";        // 3 words, 125 steps x 2 passes
constexpr const char* FOXTROT = "foxtrot";  // 29 words, 58 steps x 8 passes

int words_of(const std::string& key)
{
    return test::derive(test::Bytes(key.begin(), key.end()))->words;
}

// The four figures of the report; nothing when the text has another form.
struct Report {
    std::uint64_t processed;
    double rate;
    std::uint64_t changed;
    double percent;
    double bias;
    double entropy;
};

std::optional<Report> parse_report(const std::string& text)
{
    Report r{};
    unsigned long long processed = 0, changed = 0;
    if (std::sscanf(text.c_str(),
                    "Bits processed: %llu (%lfMbit/s) Bits changed: %llu (%lf%%) Change bias: %lf Entropy: %lf",
                    &processed, &r.rate, &changed, &r.percent, &r.bias, &r.entropy) != 6)
        return std::nullopt;
    r.processed = processed;
    r.changed = changed;
    // The text must be exactly what the report's formats give for its figures.
    char again[512];
    std::snprintf(again, sizeof again,
                  "Bits processed: %llu (%.3fMbit/s)\nBits changed: %llu (%.3f%%)\nChange bias: %+f\nEntropy: %f\n",
                  processed, r.rate, changed, r.percent, r.bias, r.entropy);
    if (text != again)
        return std::nullopt;
    return r;
}

// The report of a run of `seconds` over blocks of `words` words: its form,
// and figures that agree with each other.
void expect_sound_report(const std::string& text, int words, int seconds)
{
    const std::optional<Report> r = parse_report(text);
    ASSERT_TRUE(r) << "not a report:\n" << text;
    ASSERT_GT(r->processed, 0u);
    EXPECT_EQ(r->processed % static_cast<std::uint64_t>(words * 32), 0u) << r->processed;
    EXPECT_LE(r->changed, r->processed);
    const double share = static_cast<double>(r->changed) / static_cast<double>(r->processed);
    EXPECT_NEAR(r->rate, static_cast<double>(r->processed) / (1048576.0 * seconds), 0.0006);
    EXPECT_NEAR(r->percent, 100.0 * share, 0.0006);
    EXPECT_NEAR(r->bias, share - 0.5, 0.000001);
    EXPECT_LE(r->entropy, 8.000001);
}

void expect_good_diffusion(const std::string& text)
{
    const std::optional<Report> r = parse_report(text);
    ASSERT_TRUE(r) << "not a report:\n" << text;
    EXPECT_NEAR(r->percent, 50.0, 2.0);
    EXPECT_GT(r->entropy, 7.9);
}

// Writes the test source of the key into the folder with cipher_gen.
void emit_test_source(const test::TempDir& dir, const std::string& key_text)
{
    test::write_file(dir.file("test.key"), key_text);
    const test::RunResult gen = test::run(CIPHER_GEN, {"test.key", "-t", "difftest.c"}, dir.path());
    EXPECT_EQ(gen.status, 0) << gen.out;
}

// Builds the emitted test in the folder as `difftest`; the compiler must have
// nothing to say.
void build_native(const test::TempDir& dir, const std::string& compiler, const std::string& flags)
{
    const test::RunResult cc = test::shell("cd '" + dir.path() + "' && " + compiler + " -O2 " + flags +
                                           " -o difftest difftest.c -lm -pthread");
    ASSERT_EQ(cc.status, 0) << cc.out;
    EXPECT_EQ(cc.out, "");
}

std::string clean_run(const test::TempDir& dir, const std::vector<std::string>& args)
{
    const test::RunResult r = test::run(dir.file("difftest"), args);
    EXPECT_EQ(r.status, 0) << r.out;
    return r.out;
}

}  // namespace

TEST(DiffusionTestSource, MatchesGoldenFile)
{
    test::TempDir dir;
    const test::RunResult r = test::run(CIPHER_GEN, {SMALL_KEY, "-t", "lower.c", "-T", "upper.c"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "blocksize = 8, rounds = 4 * 4, funcsize = 5\n");
    const std::string made = test::read_text(dir.file("lower.c"));
    EXPECT_EQ(made, test::golden("diffusion_small_test.c", made));
    EXPECT_EQ(test::read_text(dir.file("upper.c")), made);
}

struct BuildCase {
    const char* name;
    const char* compiler;
    const char* flags;
};

void PrintTo(const BuildCase& c, std::ostream* os)
{
    *os << c.compiler << ' ' << c.flags;
}

class DiffusionTestBuild : public testing::TestWithParam<BuildCase> {};

// Every build reports the same four lines. With USE32 the counters are 32 bits
// wide; kilo's cipher is slow enough that a one-second run stays far below the
// 2^32 bits where they would wrap.
TEST_P(DiffusionTestBuild, BuildsAndReports)
{
    const BuildCase& c = GetParam();
    if (!test::have_command(c.compiler))
        GTEST_SKIP() << c.compiler << " is not installed";
    test::TempDir dir;
    emit_test_source(dir, KILO);
    build_native(dir, c.compiler, c.flags);
    const std::string out = clean_run(dir, {"2", "1"});
    expect_sound_report(out, words_of(KILO), 1);
    expect_good_diffusion(out);
}

INSTANTIATE_TEST_SUITE_P(
    Compilers, DiffusionTestBuild,
    testing::Values(BuildCase{"gcc", "gcc", ""}, BuildCase{"gcc_use32", "gcc", "-DUSE32"},
                    BuildCase{"gcc_c99", "gcc", "-std=c99 -pedantic"},
                    BuildCase{"gcc_c99_use32", "gcc", "-std=c99 -pedantic -DUSE32"},
                    BuildCase{"clang", "clang", ""}, BuildCase{"clang_use32", "clang", "-DUSE32"},
                    BuildCase{"clang_c99", "clang", "-std=c99 -pedantic"},
                    BuildCase{"clang_c99_use32", "clang", "-std=c99 -pedantic -DUSE32"}),
    [](const testing::TestParamInfo<BuildCase>& info) { return std::string(info.param.name); });

class DiffusionTestKey : public testing::TestWithParam<const char*> {};

// Short and long blocks, few and many rounds.
TEST_P(DiffusionTestKey, WellDiffusingCipherMeasuresNearOneHalf)
{
    test::TempDir dir;
    emit_test_source(dir, GetParam());
    build_native(dir, "cc", "");
    const std::string out = clean_run(dir, {"2", "1"});
    expect_sound_report(out, words_of(GetParam()), 1);
    expect_good_diffusion(out);
}

INSTANTIATE_TEST_SUITE_P(Keys, DiffusionTestKey, testing::Values(ZULU, FOXTROT),
                         [](const testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

// A cipher far from one half shows whether the program counts what E does:
// its share must be the one that the core's E gives for the same flips.
TEST(DiffusionTestSource, MeasuresTheShareOfTheCoreCipher)
{
    const std::string key = "keycipher";  // 16 words, 126 steps x 2 passes, F of 3 leaves: about 25.6 %
    CipherPtr desc = test::derive(test::Bytes(key.begin(), key.end()));
    const int words = desc->words;
    std::mt19937 rng(5);
    std::uint64_t changed = 0, compared = 0;
    std::vector<std::uint32_t> in(static_cast<std::size_t>(words)), out0, out;
    for (int block = 0; block < 200; ++block) {
        for (auto& w : in)
            w = static_cast<std::uint32_t>(rng());
        out0 = in;
        E(*desc, out0.data());
        for (int i = 0; i < words; ++i)
            for (int j = 0; j < 32; ++j) {
                out = in;
                out[static_cast<std::size_t>(i)] ^= 1u << j;
                E(*desc, out.data());
                for (std::size_t k = 0; k < out.size(); ++k)
                    changed += static_cast<std::uint64_t>(std::popcount(out[k] ^ out0[k]));
                compared += static_cast<std::uint64_t>(words) * 32;
            }
    }
    const double core_percent = 100.0 * static_cast<double>(changed) / static_cast<double>(compared);
    ASSERT_LT(core_percent, 40.0);

    test::TempDir dir;
    emit_test_source(dir, key);
    build_native(dir, "cc", "");
    // One worker: the summing over workers has nothing to add.
    const std::string report = clean_run(dir, {"1", "1"});
    expect_sound_report(report, words, 1);
    const std::optional<Report> r = parse_report(report);
    ASSERT_TRUE(r);
    EXPECT_NEAR(r->percent, core_percent, 0.03);
}

TEST(DiffusionTestSource, Messages)
{
    test::TempDir dir;
    emit_test_source(dir, KILO);
    build_native(dir, "cc", "");
    const std::string program = dir.file("difftest");
    struct MessageCase {
        std::vector<std::string> args;
        std::string out;
    };
    const MessageCase cases[] = {
        {{}, program + " <thread count> <time>\n"},
        {{"4"}, program + " <thread count> <time>\n"},
        {{"0", "1"}, "Invalid number of threads: 0\n"},
        {{"x", "1"}, "Invalid number of threads: x\n"},
        {{"1", "0"}, "Invalid time: 0\n"},
        {{"1", "soon"}, "Invalid time: soon\n"},
    };
    for (const MessageCase& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const test::RunResult r = test::run(program, c.args);
        EXPECT_EQ(r.out, c.out);
        // main returns what printf returned: the characters printed.
        EXPECT_EQ(r.status, static_cast<int>(c.out.size() % 256));
    }

    // A thread count of -1 asks for 2^32 - 1 records; within a small address
    // space calloc refuses. glibc's puts returns the characters it wrote.
    const test::RunResult oom = test::shell("cd '" + dir.path() + "' && ulimit -v 50000 && ./difftest -1 1");
    EXPECT_EQ(oom.out, "Out of memory\n");
    EXPECT_EQ(oom.status, 14);

    // With 8 MiB stacks in 60 MB, some thread cannot start: main says which
    // and returns at once, without a report.
    const test::RunResult threads =
        test::shell("cd '" + dir.path() + "' && ulimit -s 8192 && ulimit -v 60000 && ./difftest 100 1");
    int index = -1;
    ASSERT_EQ(std::sscanf(threads.out.c_str(), "Error creating thread %d", &index), 1) << threads.out;
    EXPECT_EQ(threads.out, "Error creating thread " + std::to_string(index) + "\n");
    EXPECT_EQ(threads.status, static_cast<int>(threads.out.size()));
}

// Windows: the cross compiler takes the _WIN32 branch, so the program calls
// Windows threads and no POSIX ones; under wine it reports like the native one.
TEST(DiffusionTestSource, WindowsBuild)
{
    const std::string cross = "x86_64-w64-mingw32-gcc";
    if (!test::have_command(cross))
        GTEST_SKIP() << cross << " is not installed (Debian package gcc-mingw-w64-x86-64)";
    test::TempDir dir;
    emit_test_source(dir, KILO);
    for (const std::string flags : {"", "-DUSE32", "-std=c99 -pedantic"}) {
        const test::RunResult cc =
            test::shell("cd '" + dir.path() + "' && " + cross + " -O2 " + flags + " -o difftest.exe difftest.c");
        ASSERT_EQ(cc.status, 0) << flags << "\n" << cc.out;
        EXPECT_EQ(cc.out, "") << flags;
    }
    const test::RunResult imports = test::shell("x86_64-w64-mingw32-objdump -p '" + dir.file("difftest.exe") + "'");
    ASSERT_EQ(imports.status, 0) << imports.out;
    for (const char* call : {"CreateThread", "WaitForSingleObject", "CloseHandle", "Sleep"})
        EXPECT_NE(imports.out.find(std::string(" ") + call + "\n"), std::string::npos) << call;
    EXPECT_EQ(imports.out.find("pthread"), std::string::npos);

    if (!test::have_command("wine"))
        GTEST_SKIP() << "wine is not installed: the Windows build was not run";
    // A wine prefix of its own inside the folder, the wine server's socket
    // folder there too (wine makes it below TMPDIR), and no desktop
    // integration.
    const std::string env = "HOME='" + dir.path() + "' TMPDIR='" + dir.path() + "' WINEPREFIX='" + dir.file("wine") +
                            "' WINEDEBUG=-all WINEDLLOVERRIDES='mscoree,mshtml=;winemenubuilder.exe=d'";
    const test::RunResult r = test::run(
        "/bin/sh", {"-c", "cd '" + dir.path() + "' && " + env + " wine ./difftest.exe 2 1 2>/dev/null; s=$?; " +
                              env + " wineserver -w; exit $s"});
    EXPECT_EQ(r.status, 0) << r.out;
    // The Windows C library writes its line feeds as CR LF.
    std::string out;
    for (const char ch : r.out)
        if (ch != '\r')
            out += ch;
    expect_sound_report(out, words_of(KILO), 1);
    expect_good_diffusion(out);
}
