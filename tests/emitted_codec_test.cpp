// The emitted encoder and decoder as programs: built by real compilers, run,
// and crossing files with each other and with cipher_tool, on this host and on
// a big-endian one under emulation.
#include <gtest/gtest.h>

#include <ctime>
#include <random>

#include "core/block_chain.h"
#include "core/block_transform.h"
#include "core/file_stream.h"
#include "tests/support/test_support.h"

namespace {

// A program and its leading arguments; the file names follow.
using Command = std::vector<std::string>;

test::RunResult run_command(const Command& command, const std::vector<std::string>& files)
{
    std::vector<std::string> args(command.begin() + 1, command.end());
    args.insert(args.end(), files.begin(), files.end());
    return test::run(command[0], args);
}

struct KeyFile {
    std::string path;
    CipherPtr desc;
    int block() const { return desc->words * 4; }
};

KeyFile write_key(const test::TempDir& dir, const test::Bytes& bytes)
{
    const std::string path = dir.file("key");
    test::write_file(path, bytes);
    return {path, test::derive(bytes)};
}

test::Bytes fixture(const std::string& name)
{
    return test::read_file(std::string(FIXTURE_DIR) + "/" + name + ".key");
}

struct Programs {
    Command enc;
    Command dec;
};

// Writes the key's encoder and decoder with cipher_gen and builds both with
// the compiler command; `run_with` prefixes the programs (an emulator). The
// compiler's output is returned through `diagnostics`; false when a build
// failed.
bool build_programs(const test::TempDir& dir, const KeyFile& key, const std::string& compiler,
                    const std::string& tag, Programs& programs, std::string& diagnostics,
                    const Command& run_with = {})
{
    const std::string enc_c = dir.file(tag + "_enc.c");
    const std::string dec_c = dir.file(tag + "_dec.c");
    const test::RunResult gen = test::run(CIPHER_GEN, {key.path, "-e", enc_c, "-d", dec_c});
    if (gen.status != 0) {
        diagnostics = gen.out;
        return false;
    }
    diagnostics.clear();
    bool built = true;
    for (const auto& [src, exe, cmd] : {std::tuple{enc_c, dir.file(tag + "_enc"), &programs.enc},
                                        std::tuple{dec_c, dir.file(tag + "_dec"), &programs.dec}}) {
        const test::RunResult cc = test::shell(compiler + " '" + src + "' -o '" + exe + "'");
        diagnostics += cc.out;
        built = built && cc.status == 0;
        *cmd = run_with;
        cmd->push_back(exe);
    }
    return built;
}

Command tool(const KeyFile& key, const char* mode)
{
    return {CIPHER_TOOL, key.path, mode};
}

// The size word of an encrypted file, from its header block decrypted with the
// core's D: the emitted E must be the core's E.
std::uint32_t stored_size(const CipherDesc& desc, const test::Bytes& file)
{
    std::vector<std::uint32_t> block(static_cast<std::size_t>(desc.words));
    for (std::size_t j = 0; j < block.size(); ++j)
        for (int b = 3; b >= 0; --b)
            block[j] = block[j] << 8 | file[4 * j + static_cast<std::size_t>(b)];
    D(desc, block.data());
    return block.back();
}

// The sizes that every pair of programs is tried with: empty, a lone byte, one
// short of a block, a block, one over, three blocks and one, and 1 MiB.
std::vector<std::size_t> crossing_sizes(int block)
{
    const std::size_t bs = static_cast<std::size_t>(block);
    return {0, 1, bs - 1, bs, bs + 1, 3 * bs + 1, std::size_t{1} << 20};
}

// Encrypts plaintexts of every crossing size with one command and decrypts the
// results with the other: the encrypted file has 1 + ceil(N / BS) blocks, its
// header names N, and the plaintext comes back byte for byte.
void expect_crossing(const test::TempDir& dir, const KeyFile& key, const Command& encrypt,
                     const Command& decrypt, std::uint32_t seed)
{
    std::mt19937 rng(seed);
    const std::size_t bs = static_cast<std::size_t>(key.block());
    for (const std::size_t n : crossing_sizes(key.block())) {
        SCOPED_TRACE("plaintext of " + std::to_string(n) + " bytes, seed " + std::to_string(seed));
        const test::Bytes plain = test::random_bytes(rng, n);
        const std::string in = dir.file("plain"), mid = dir.file("crypt"), back = dir.file("back");
        test::write_file(in, plain);
        const test::RunResult e = run_command(encrypt, {in, mid});
        ASSERT_EQ(e.out, "");
        ASSERT_EQ(e.status, 0);
        const test::Bytes crypt = test::read_file(mid);
        ASSERT_EQ(crypt.size(), bs * (1 + (n + bs - 1) / bs));
        EXPECT_EQ(stored_size(*key.desc, crypt), n);
        const test::RunResult d = run_command(decrypt, {mid, back});
        ASSERT_EQ(d.out, "");
        ASSERT_EQ(d.status, 0);
        EXPECT_TRUE(test::read_file(back) == plain) << "the plaintext did not come back";
    }
}

struct Direction {
    std::string name;
    Command encrypt, decrypt;
};

void expect_directions(const test::TempDir& dir, const KeyFile& key, const std::vector<Direction>& directions)
{
    std::uint32_t seed = 1;
    for (const Direction& direction : directions) {
        SCOPED_TRACE(direction.name);
        expect_crossing(dir, key, direction.encrypt, direction.decrypt, seed++);
    }
}

// Keys for the crossings: fixtures and keys found by search, chosen for the
// shapes that matter (two and 31 words, the smallest tree, eight passes).
struct KeyCase {
    const char* name;
    test::Bytes (*bytes)();
};

test::Bytes find(std::uint32_t seed, bool (*pred)(const CipherDesc&))
{
    test::Bytes key = test::find_key(seed, 5000, pred);
    EXPECT_FALSE(key.empty()) << "no key found";
    return key;
}

const KeyCase KEY_CASES[] = {
    {"Empty", [] { return fixture("empty"); }},
    {"TwoWords", [] { return fixture("letter_U"); }},
    {"Sample", [] { return test::read_file(SAMPLE_KEY); }},
    {"ThirtyOneWords", [] { return find(31, [](const CipherDesc& d) { return d.words == 31; }); }},
    {"SmallestTreeFourPasses",
     [] { return find(3, [](const CipherDesc& d) { return d.funcsize == 3 && d.passes == 4; }); }},
    {"LongPassEightPasses",
     [] { return find(8, [](const CipherDesc& d) { return d.passes == 8 && d.steps >= 64 && d.words >= 16; }); }},
};

void PrintTo(const KeyCase& c, std::ostream* os)
{
    *os << c.name;
}

class EmittedCodecCrossing : public ::testing::TestWithParam<KeyCase> {};

}  // namespace

// Built with a plain cc -O2, as a user builds them.
TEST_P(EmittedCodecCrossing, FilesCrossInEveryDirection)
{
    test::TempDir dir;
    const KeyFile key = write_key(dir, GetParam().bytes());
    Programs cc;
    std::string diagnostics;
    ASSERT_TRUE(build_programs(dir, key, "cc -O2", "cc", cc, diagnostics)) << diagnostics;

    expect_directions(dir, key,
                      {
                          {"emitted encoder to emitted decoder", cc.enc, cc.dec},
                          {"cipher_tool to emitted decoder", tool(key, "encrypt"), cc.dec},
                          {"emitted encoder to cipher_tool", cc.enc, tool(key, "decrypt")},
                          {"cipher_tool to cipher_tool", tool(key, "encrypt"), tool(key, "decrypt")},
                      });
}

INSTANTIATE_TEST_SUITE_P(Keys, EmittedCodecCrossing, ::testing::ValuesIn(KEY_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

namespace {

struct CompilerCase {
    const char* name;
    const char* command;
};

const CompilerCase COMPILER_CASES[] = {
    {"GccDefault", "gcc -O2 -Wall -Wextra"},
    {"GccC89", "gcc -O2 -std=c89 -pedantic-errors -Wall -Wextra"},
    {"ClangDefault", "clang -O2 -Wall -Wextra"},
    {"ClangC89", "clang -O2 -std=c89 -pedantic-errors -Wall -Wextra"},
    {"Tcc", "tcc -Wall"},
    // This host's headers tell its byte order, so a stray -DBIG_ENDIAN must
    // not select the swaps.
    {"BigEndianMacroWhereTheHeadersKnowBetter", "cc -O2 -DBIG_ENDIAN -Wall -Wextra"},
};

// The one warning that -Wall -Wextra gives: table P is part of every file, but
// F reads it only when its tree holds a T.
bool only_unused_p(const std::string& diagnostics)
{
    std::size_t at = 0;
    while ((at = diagnostics.find("warning:", at)) != std::string::npos) {
        const std::string line = diagnostics.substr(at, diagnostics.find('\n', at) - at);
        if (line.find("-Wunused-variable") == std::string::npos ||
            (line.find("'P'") == std::string::npos && line.find("\u2018P\u2019") == std::string::npos))
            return false;
        at += line.size();
    }
    return diagnostics.find("error") == std::string::npos;
}

void PrintTo(const CompilerCase& c, std::ostream* os)
{
    *os << c.command;
}

class EmittedCodecCompilers : public ::testing::TestWithParam<CompilerCase> {};

}  // namespace

// Each compiler's programs cross files with those of a plain cc, both ways.
TEST_P(EmittedCodecCompilers, BuildCleanAndCrossWithCc)
{
    const std::string command = GetParam().command;
    const std::string compiler = command.substr(0, command.find(' '));
    if (!test::have_command(compiler))
        GTEST_SKIP() << compiler << " is not installed";
    // digit_7's tree has no T, so its P goes unused; letter_U's reads P.
    for (const char* name : {"digit_7", "letter_U"}) {
        SCOPED_TRACE(name);
        test::TempDir dir;
        const KeyFile key = write_key(dir, fixture(name));
        Programs built, cc;
        std::string diagnostics;
        ASSERT_TRUE(build_programs(dir, key, command, "x", built, diagnostics)) << diagnostics;
        EXPECT_TRUE(only_unused_p(diagnostics)) << diagnostics;
        ASSERT_TRUE(build_programs(dir, key, "cc -O2", "cc", cc, diagnostics)) << diagnostics;
        expect_directions(dir, key, {{"to cc's decoder", built.enc, cc.dec}, {"from cc's encoder", cc.enc, built.dec}});
    }
}

INSTANTIATE_TEST_SUITE_P(Compilers, EmittedCodecCompilers, ::testing::ValuesIn(COMPILER_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(EmittedCodec, MessagesNameTheFile)
{
    test::TempDir dir;
    const KeyFile key = write_key(dir, fixture("letter_U"));
    Programs cc;
    std::string diagnostics;
    ASSERT_TRUE(build_programs(dir, key, "cc -O2", "cc", cc, diagnostics)) << diagnostics;
    test::write_file(dir.file("in"), std::string("some bytes"));
    for (const Command& program : {cc.enc, cc.dec}) {
        SCOPED_TRACE(program[0]);
        const std::string usage = program[0] + " <infile> <outfile>\n";
        const std::string missing = dir.file("missing"), uncreatable = dir.file("no/such/out");
        const struct {
            std::vector<std::string> files;
            std::string out;
        } cases[] = {
            {{}, usage},
            {{dir.file("in")}, usage},
            {{missing, dir.file("out")}, "Can not open " + missing + "\n"},
            {{dir.file("in"), uncreatable}, "Can not create " + uncreatable + "\n"},
        };
        for (const auto& c : cases) {
            const test::RunResult r = run_command(program, c.files);
            EXPECT_EQ(r.out, c.out);
            EXPECT_EQ(r.status, static_cast<int>(c.out.size())) << "the status is printf's count";
        }
        EXPECT_FALSE(test::file_exists(dir.file("out"))) << "created although the input is missing";
    }
}

// A file is refused unless its length is a whole number of blocks, at least
// one, and its stored size names exactly as many data blocks as follow.
TEST(EmittedCodec, DecoderRefusesWhatCipherToolRefuses)
{
    test::TempDir dir;
    const KeyFile key = write_key(dir, test::read_file(SAMPLE_KEY));
    const std::size_t bs = static_cast<std::size_t>(key.block());
    Programs cc;
    std::string diagnostics;
    ASSERT_TRUE(build_programs(dir, key, "cc -O2", "cc", cc, diagnostics)) << diagnostics;
    std::mt19937 rng(7);
    const auto encrypted = [&](std::size_t n) {
        test::write_file(dir.file("plain"), test::random_bytes(rng, n));
        EXPECT_EQ(run_command(cc.enc, {dir.file("plain"), dir.file("crypt")}).status, 0);
        return test::read_file(dir.file("crypt"));
    };
    const test::Bytes five = encrypted(5), long_file = encrypted(3 * bs + 1), short_file = encrypted(bs + 1);
    test::Bytes appended = short_file;
    appended.insert(appended.end(), short_file.end() - static_cast<long>(bs), short_file.end());

    const struct {
        const char* name;
        test::Bytes file;
    } refused[] = {
        {"an empty file", {}},
        {"one byte short of a block", test::random_bytes(rng, bs - 1)},
        {"a block and a byte", test::random_bytes(rng, bs + 1)},
        {"a lone header that names 5 bytes", test::Bytes(five.begin(), five.begin() + static_cast<long>(bs))},
        {"the last block removed", test::Bytes(long_file.begin(), long_file.end() - static_cast<long>(bs))},
        {"a block appended", appended},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        test::write_file(dir.file("bad"), c.file);
        const std::string out = dir.file("out");
        const test::RunResult emitted = run_command(cc.dec, {dir.file("bad"), out});
        EXPECT_EQ(emitted.out, "Decrypt error\n");
        EXPECT_TRUE(test::file_exists(out) && test::read_file(out).empty()) << "the output stays behind empty";
        std::remove(out.c_str());
        const test::RunResult tool_run = run_command(tool(key, "decrypt"), {dir.file("bad"), out});
        EXPECT_EQ(tool_run.out, "Decrypt error\n");
        EXPECT_TRUE(!test::file_exists(out) || test::read_file(out).empty()) << "cipher_tool wrote plaintext";
    }

    // The header of an empty plaintext alone is a complete file.
    test::write_file(dir.file("header"), encrypted(0));
    const test::RunResult header = run_command(cc.dec, {dir.file("header"), dir.file("out")});
    EXPECT_EQ(header.out, "");
    EXPECT_EQ(header.status, 0);
    EXPECT_TRUE(test::read_file(dir.file("out")).empty());
}

// Both seed the C library's generator with the time in seconds xor K[0] and
// draw the header words, then the partial block's words, in the same order:
// at one time they write the same bytes. The encoder is built with its clock
// stopped at the time that the file streams are given.
TEST(EmittedCodec, WritesWhatTheFileStreamsWriteAtOneTime)
{
    test::TempDir dir;
    const KeyFile key = write_key(dir, test::read_file(SAMPLE_KEY));
    const std::size_t bs = static_cast<std::size_t>(key.block());
    constexpr std::time_t FIXED_TIME = 1700000000;
    test::write_file(dir.file("fixed_time.h"), "#include <time.h>\n#define time(t) ((time_t)" +
                                                   std::to_string(FIXED_TIME) + ")\n");
    Programs cc;
    std::string diagnostics;
    ASSERT_TRUE(build_programs(dir, key, "cc -O2 -include '" + dir.file("fixed_time.h") + "'", "cc", cc, diagnostics))
        << diagnostics;
    std::mt19937 rng(5);
    for (const std::size_t n : {std::size_t{0}, bs + 3, 2 * bs}) {
        SCOPED_TRACE("plaintext of " + std::to_string(n) + " bytes");
        test::write_file(dir.file("plain"), test::random_bytes(rng, n));
        ASSERT_EQ(run_command(cc.enc, {dir.file("plain"), dir.file("emitted")}).status, 0);
        std::FILE* in = std::fopen(dir.file("plain").c_str(), "rb");
        std::FILE* out = std::fopen(dir.file("streams").c_str(), "wb");
        ASSERT_TRUE(in && out);
        EXPECT_EQ(encrypt_file(reference_coder(*key.desc), in, out, FIXED_TIME), FILE_DONE);
        std::fclose(in);
        std::fclose(out);
        EXPECT_TRUE(test::read_file(dir.file("emitted")) == test::read_file(dir.file("streams")));
    }
}

namespace {

// The cross tools for a big-endian host, or an empty command with the reason.
Command emulator(std::string& missing)
{
    for (const char* tool_name : {"s390x-linux-gnu-gcc", "qemu-s390x"})
        if (!test::have_command(tool_name)) {
            missing = std::string(tool_name) + " is not installed";
            return {};
        }
    std::string path = test::shell("command -v qemu-s390x").out;
    path.erase(path.find_last_not_of(" \n") + 1);
    return {path};
}

class EmittedCodecBigEndian : public ::testing::TestWithParam<const char*> {};

}  // namespace

// On s390x the files must be those of this little-endian host, whether
// BIG_ENDIAN comes from the command line or from the system headers (glibc
// defines it, and BYTE_ORDER equal to it, in the default mode). In strict C89
// the headers say nothing and the macro alone decides.
TEST_P(EmittedCodecBigEndian, CrossesWithThisHost)
{
    std::string missing;
    const Command qemu = emulator(missing);
    if (qemu.empty())
        GTEST_SKIP() << missing;
    for (const char* name : {"letter_U", "digit_7"}) {
        SCOPED_TRACE(name);
        test::TempDir dir;
        const KeyFile key = write_key(dir, fixture(name));
        Programs s390x, cc;
        std::string diagnostics;
        ASSERT_TRUE(build_programs(dir, key, std::string("s390x-linux-gnu-gcc -static -O2 ") + GetParam(), "s390x",
                                   s390x, diagnostics, qemu))
            << diagnostics;
        ASSERT_TRUE(build_programs(dir, key, "cc -O2", "cc", cc, diagnostics)) << diagnostics;
        expect_directions(dir, key,
                          {
                              {"s390x to s390x", s390x.enc, s390x.dec},
                              {"s390x to this host's decoder", s390x.enc, cc.dec},
                              {"this host's encoder to s390x", cc.enc, s390x.dec},
                              {"s390x to cipher_tool", s390x.enc, tool(key, "decrypt")},
                              {"cipher_tool to s390x", tool(key, "encrypt"), s390x.dec},
                          });
    }
}

namespace {

std::string s390x_case_name(const ::testing::TestParamInfo<const char*>& info)
{
    const char* const names[] = {"MacroGiven", "HeadersDecide", "StrictC89MacroGiven"};
    return names[info.index];
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(S390x, EmittedCodecBigEndian,
                         ::testing::Values("-DBIG_ENDIAN", "", "-std=c89 -pedantic-errors -DBIG_ENDIAN"),
                         s390x_case_name);

// The control for the test above: in strict C89 the headers define no
// BIG_ENDIAN, and without the macro the s390x programs keep their own byte
// order, so their files do not cross. This shows that the emulated host really
// is big-endian and that the crossing above depends on the swaps.
TEST(EmittedCodecBigEndianControl, WithoutSwapsTheFilesDoNotCross)
{
    std::string missing;
    const Command qemu = emulator(missing);
    if (qemu.empty())
        GTEST_SKIP() << missing;
    test::TempDir dir;
    const KeyFile key = write_key(dir, fixture("digit_7"));
    Programs s390x, cc;
    std::string diagnostics;
    ASSERT_TRUE(build_programs(dir, key, "s390x-linux-gnu-gcc -static -O2 -std=c89 -pedantic", "s390x", s390x,
                               diagnostics, qemu))
        << diagnostics;
    ASSERT_TRUE(build_programs(dir, key, "cc -O2", "cc", cc, diagnostics)) << diagnostics;
    std::mt19937 rng(11);
    const test::Bytes plain = test::random_bytes(rng, 3 * static_cast<std::size_t>(key.block()) + 1);
    test::write_file(dir.file("plain"), plain);
    ASSERT_EQ(run_command(s390x.enc, {dir.file("plain"), dir.file("crypt")}).status, 0);
    const test::RunResult host = run_command(cc.dec, {dir.file("crypt"), dir.file("back")});
    EXPECT_FALSE(host.out.empty() && test::read_file(dir.file("back")) == plain);
}
