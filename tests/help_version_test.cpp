// --help and --version of the three programs: as the only argument they
// print the usage and where the manual is, or the version, on standard
// output with status 0. Every other command line is read as before, a key
// file named --help included.
#include <gtest/gtest.h>

#include <algorithm>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "tests/support/test_support.h"

namespace {

struct Program {
    const char* name;
    const char* path;
    bool counts_usage;  // a wrong command line ends with the usage's length, not 1
};

constexpr int COUNT = -2;  // status: the characters printed, at most 255

int counted(const std::string& printed)
{
    return static_cast<int>(std::min<std::size_t>(printed.size(), 255));
}

const Program PROGRAMS[] = {
    {"cipher_gen", CIPHER_GEN, true},
    {"cipher_tool", CIPHER_TOOL, true},
    {"cipher_key", CIPHER_KEY, false},
};

// The usage text as a wrong command line prints it, and its status.
test::RunResult usage_of(const Program& p)
{
    return test::run(p.path, {});
}

// The program with the option, its standard streams redirected, as a shell
// command line.
std::string redirected(const Program& p, const char* option, const std::string& redirections)
{
    std::string line = "'";
    line.append(p.path).append("' ").append(option).append(" ").append(redirections);
    return line;
}

}  // namespace

TEST(HelpAndVersion, AloneTheyAnswerOnStandardOutput)
{
    for (const Program& p : PROGRAMS) {
        SCOPED_TRACE(p.name);
        const test::RunResult usage = usage_of(p);
        EXPECT_EQ(usage.out.rfind(std::string(p.path) + " ", 0), 0u) << usage.out;
        EXPECT_EQ(usage.status, p.counts_usage ? counted(usage.out) : 1);

        const test::RunResult help = test::run(p.path, {"--help"});
        EXPECT_EQ(help.status, 0);
        const std::string name = p.name;
        EXPECT_EQ(help.out, usage.out + "Manual: man " + name + " (in the source tree: man -l docs/" + name + ".1)\n");
        const test::RunResult version = test::run(p.path, {"--version"});
        EXPECT_EQ(version.status, 0);
        EXPECT_EQ(version.out, name + " (keycipher) " CIPHER_VERSION "\n");
        // Nothing on standard error.
        for (const char* option : {"--help", "--version"})
            EXPECT_EQ(test::shell(redirected(p, option, "2>&1 >/dev/null")).out, "") << option;
    }
}

// An answer that cannot be written is a failure: standard output on a full
// device (made in the test's folder).
TEST(HelpAndVersion, AnAnswerThatCannotBeWrittenFails)
{
    test::TempDir dir;
    const std::string full = dir.file("full");
    if (mknod(full.c_str(), S_IFCHR | 0600, makedev(1, 7)) != 0)
        GTEST_SKIP() << "cannot make a full device (needs root)";
    for (const Program& p : PROGRAMS)
        for (const char* option : {"--help", "--version"}) {
            SCOPED_TRACE(std::string(p.name) + " " + option);
            const test::RunResult r = test::shell(redirected(p, option, ">'" + full + "'"));
            EXPECT_EQ(r.status, 1) << r.out;
        }
}

// Anything beside them, or any other spelling, is the command line it always
// was: a key file named --help is read as one.
TEST(HelpAndVersion, EveryOtherCommandLineKeepsItsMeaning)
{
    test::TempDir dir;
    test::write_file(dir.file("--help"), test::read_file(SAMPLE_KEY));
    test::write_file(dir.file("plain"), std::string("plain\n"));
    const std::string summary = "blocksize = 32, rounds = 11 * 8, funcsize = 17\n";
    const std::string tool_usage = usage_of(PROGRAMS[1]).out;
    const std::string key_usage = usage_of(PROGRAMS[2]).out;
    struct Case {
        const char* path;
        std::vector<std::string> args;
        std::string out;  // empty: not compared
        int status;
        const char* written = nullptr;  // a file that the run writes
    };
    const Case cases[] = {
        {CIPHER_GEN, {"./--help"}, summary, 0},
        {CIPHER_GEN, {"--help", "x"}, summary, 0},
        {CIPHER_GEN, {"--help", "-e", "enc.c"}, summary, 0, "enc.c"},
        {CIPHER_GEN, {"--version", "--help"}, "Can not open --version\n", COUNT},
        {CIPHER_GEN, {"--Version"}, "Can not open --Version\n", COUNT},
        {CIPHER_GEN, {"-h"}, "Can not open -h\n", COUNT},
        {CIPHER_TOOL, {"--help", "e", "plain", "sealed"}, "", 0, "sealed"},
        {CIPHER_TOOL, {"--help", "x"}, tool_usage, COUNT},
        {CIPHER_TOOL, {"--version", "--help"}, tool_usage, COUNT},
        {CIPHER_TOOL, {"-h"}, tool_usage, COUNT},
        {CIPHER_KEY, {"check", "--help"}, "", 2},  // the sample key is weak
        {CIPHER_KEY, {"--help", "x"}, key_usage, 1},
        {CIPHER_KEY, {"--Version"}, key_usage, 1},
        {CIPHER_KEY, {"-h"}, key_usage, 1},
    };
    for (const Case& c : cases) {
        std::string line = c.path;
        for (const std::string& a : c.args)
            line.append(" ").append(a);
        SCOPED_TRACE(line);
        const test::RunResult r = test::run(c.path, c.args, dir.path());
        if (!c.out.empty()) {
            EXPECT_EQ(r.out, c.out);
        }
        EXPECT_EQ(r.status, c.status == COUNT ? counted(r.out) : c.status) << r.out;
        if (c.written) {
            EXPECT_TRUE(test::file_exists(dir.file(c.written)));
            std::remove(dir.file(c.written).c_str());
        }
    }
}
