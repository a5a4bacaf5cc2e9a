// Builds for other processors through the toolchain files in cmake/, run
// under qemu: a big-endian s390x and a 64-bit ARM, whose engine has only its
// portable paths. Files cross between those builds and this host's
// cipher_tool in both directions, and the engine's tests pass there.
#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "core/block_chain.h"
#include "core/file_stream.h"
#include "tests/support/file_format.h"
#include "tests/support/test_support.h"

namespace {

using test::Bytes;

struct Target {
    const char* name;       // also the toolchain file cmake/<name>.cmake
    const char* compiler;   // the cross compiler that the toolchain file names
    const char* emulator;
};

// CTest shows the parameter by this, not by the record's bytes.
void PrintTo(const Target& target, std::ostream* out)
{
    *out << target.name;
}

const Target S390X{"s390x", "s390x-linux-gnu-g++", "qemu-s390x"};
const Target ARM64{"arm64", "aarch64-linux-gnu-g++", "qemu-aarch64"};

// The tools that a target needs and this machine lacks, or "".
std::string missing_tools(const Target& target)
{
    std::string missing;
    for (const char* tool : {target.compiler, target.emulator})
        if (!test::have_command(tool))
            missing += std::string(missing.empty() ? "" : " and ") + tool;
    return missing;
}

std::string path_of(const std::string& command)
{
    std::string path = test::shell("command -v " + command).out;
    path.erase(path.find_last_not_of('\n') + 1);
    return path;
}

// Configures a build of the sources for the target in dir/build and builds
// the given targets; the output of both steps when one fails.
test::RunResult cross_build(const test::TempDir& dir, const Target& target, const std::string& options,
                            const std::string& targets)
{
    const std::string source = SOURCE_DIR;
    const std::string build = dir.file("build");
    test::RunResult configured =
        test::shell(std::string(CMAKE_COMMAND) + " -S " + source + " -B " + build + " --toolchain " + source +
                    "/cmake/" + target.name + ".cmake -DCMAKE_BUILD_TYPE=Release -DCIPHER_WERROR=ON " + options);
    if (configured.status != 0)
        return configured;
    return test::shell(std::string(CMAKE_COMMAND) + " --build " + build + " -j 4 --target " + targets);
}

class CrossBuild : public testing::TestWithParam<Target> {};

// The file streams with given random words, as a program: <key> <words>
// <infile> <outfile>, the words stored little-endian, the header's first.
const char* const ENCRYPT_AT_SOURCE = R"(
#include <cstdio>
#include "core/block_chain.h"
#include "core/byte_order.h"
#include "core/file_stream.h"
int main(int, char** argv)
{
    std::FILE* key = std::fopen(argv[1], "rb");
    CipherDesc* desc = derive_cipher(key);
    std::fclose(key);
    StartWords words;
    unsigned char bytes[sizeof words];
    std::FILE* given = std::fopen(argv[2], "rb");
    if (std::fread(bytes, sizeof bytes, 1, given) != 1)
        return 2;
    std::fclose(given);
    load_block(words.header, bytes, MAX_WORDS - 1);
    load_block(words.filler, bytes + 4 * (MAX_WORDS - 1), MAX_WORDS);
    std::FILE* in = std::fopen(argv[3], "rb");
    std::FILE* out = std::fopen(argv[4], "wb");
    const FileResult result = encrypt_file(reference_coder(*desc), in, out, words);
    std::fclose(in);
    std::fclose(out);
    free_cipher(desc);
    return result;
}
)";

// Words are little-endian on every host: the file streams built for another
// processor (s390x is big-endian) write the same file as this host's from
// the same random words, and cipher_tool built from the same sources there reads this host's
// files and writes files that this host reads.
TEST_P(CrossBuild, FilesCrossWithThisHost)
{
    const Target& target = GetParam();
    if (const std::string missing = missing_tools(target); !missing.empty())
        GTEST_SKIP() << "needs " << missing;
    test::TempDir dir;
    const test::RunResult built = cross_build(dir, target, "-DCIPHER_TESTS=OFF", "cipher_tool cipher_core");
    ASSERT_EQ(built.status, 0) << built.out;
    test::write_file(dir.file("encrypt_at.cpp"), std::string(ENCRYPT_AT_SOURCE));
    const test::RunResult driver = test::shell(
        std::string(target.compiler) + " -std=c++20 -static -I" +
        SOURCE_DIR + " " + dir.file("encrypt_at.cpp") + " " + dir.file("build/core/libcipher_core.a") + " -o " +
        dir.file("encrypt_at"));
    ASSERT_EQ(driver.status, 0) << driver.out;

    std::mt19937 rng(0xB16u);
    const Bytes plain = test::random_bytes(rng, 5000 + 7);
    test::write_file(dir.file("plain"), plain);
    const Bytes key = test::read_file(SAMPLE_KEY);
    test::write_file(dir.file("key"), key);
    const std::string emulator = path_of(target.emulator);
    const auto run_cross = [&](const std::string& program, std::vector<std::string> args) {
        args.insert(args.begin(), dir.file(program));
        return test::run(emulator, args, dir.path());
    };

    const StartWords words = test::seeded_start_words(0xB17u);
    Bytes word_bytes(sizeof words);
    for (int j = 0; j + 1 < MAX_WORDS; ++j)
        test::put_word(word_bytes, 4 * static_cast<std::size_t>(j), words.header[j]);
    for (int j = 0; j < MAX_WORDS; ++j)
        test::put_word(word_bytes, 4 * static_cast<std::size_t>(MAX_WORDS - 1 + j), words.filler[j]);
    test::write_file(dir.file("words"), word_bytes);
    ASSERT_EQ(run_cross("encrypt_at", {"key", "words", "plain", "sealed_at_cross"}).status, 0);
    const CipherPtr desc = test::derive(key);
    std::FILE* in = std::fopen(dir.file("plain").c_str(), "rb");
    std::FILE* out = std::fopen(dir.file("sealed_at_native").c_str(), "wb");
    ASSERT_TRUE(in && out);
    EXPECT_EQ(encrypt_file(reference_coder(*desc), in, out, words), FILE_DONE);
    std::fclose(in);
    std::fclose(out);
    EXPECT_TRUE(test::read_file(dir.file("sealed_at_cross")) == test::read_file(dir.file("sealed_at_native")))
        << "the " << target.name << " build wrote other bytes";

    const std::string tool = "build/bin/cipher_tool";
    ASSERT_EQ(run_cross(tool, {"key", "e", "plain", "sealed_cross"}).status, 0);
    ASSERT_EQ(test::run(CIPHER_TOOL, {"key", "d", "sealed_cross", "back_native"}, dir.path()).status, 0);
    EXPECT_TRUE(test::read_file(dir.file("back_native")) == plain);
    ASSERT_EQ(test::run(CIPHER_TOOL, {"key", "e", "plain", "sealed_native"}, dir.path()).status, 0);
    ASSERT_EQ(run_cross(tool, {"key", "d", "sealed_native", "back_cross"}).status, 0);
    EXPECT_TRUE(test::read_file(dir.file("back_cross")) == plain);
}

std::string target_case_name(const testing::TestParamInfo<Target>& info)
{
    return info.param.name == std::string("arm64") ? "Arm64" : "S390x";
}

INSTANTIATE_TEST_SUITE_P(Targets, CrossBuild, testing::Values(S390X, ARM64), target_case_name);

// The engine's tests built for 64-bit ARM, with GoogleTest from its sources:
// the portable paths (the 128-bit kernels as NEON code) against the
// reference there.
TEST(Arm64, EngineTestsPassUnderQemu)
{
    if (const std::string missing = missing_tools(ARM64); !missing.empty())
        GTEST_SKIP() << "needs " << missing;
    const std::string gtest_source = "/usr/src/googletest";
    if (!test::file_exists(gtest_source + "/CMakeLists.txt"))
        GTEST_SKIP() << "needs the GoogleTest sources in " << gtest_source << " (libgtest-dev)";
    test::TempDir dir;
    const test::RunResult built =
        cross_build(dir, ARM64, "-DCIPHER_GTEST_SOURCE=" + gtest_source, "block_engine_test");
    ASSERT_EQ(built.status, 0) << built.out;
    const test::RunResult ran = test::run(path_of(ARM64.emulator), {dir.file("build/tests/block_engine_test")});
    // The tests there skip the x86 paths; CTest would take their marks in
    // this test's output for a skip of this test and hide a failure.
    std::string shown = ran.out;
    for (std::size_t at = 0; (at = shown.find("[  SKIPPED ]", at)) != std::string::npos;)
        shown.replace(at, 12, "[  skipped ]");
    EXPECT_EQ(ran.status, 0) << shown;
    EXPECT_NE(ran.out.find("[  PASSED  ]"), std::string::npos) << shown;
    EXPECT_EQ(ran.out.find("[  FAILED  ]"), std::string::npos) << shown;
    // The vector paths run there; only the x86 ones are absent.
    EXPECT_NE(ran.out.find("[       OK ] AllPaths/EnginePath.DerivedCiphersMatchTheReference/interpreter_vec128x32"),
              std::string::npos)
        << shown;
}

}  // namespace
