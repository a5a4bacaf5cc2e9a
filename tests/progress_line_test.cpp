// cipher_tool's progress line: on a terminal for large inputs, and never
// anywhere else.
#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace {

// A key whose cipher runs fast, so a large input stays cheap.
test::Bytes fast_key()
{
    return test::find_key(0xF457u, 20000,
                          [](const CipherDesc& d) { return d.steps * d.passes * d.funcsize <= 20 * d.words; });
}

struct Fixture {
    test::TempDir dir;
    std::string key = dir.file("key");
    std::string big = dir.file("big");
    std::string small = dir.file("small");

    Fixture()
    {
        test::write_file(key, fast_key());
        // Sparse: 65 MiB of zeros that take no disk.
        EXPECT_EQ(test::shell("truncate -s 65M '" + big + "' && truncate -s 1M '" + small + "'").status, 0);
    }

    std::string tool(const std::string& mode, const std::string& in, const std::string& out) const
    {
        return std::string("'") + CIPHER_TOOL + "' '" + key + "' " + mode + " '" + in + "' '" + out + "'";
    }

    // The command run with a pseudo-terminal as its standard error (and
    // output); what the terminal showed.
    test::RunResult on_terminal(const std::string& command) const
    {
        return test::shell("script -qec \"" + command + "\" '" + dir.file("typescript") + "' </dev/null");
    }
};

}  // namespace

TEST(ProgressLine, ShowsOnATerminalForLargeInputsAndIsErased)
{
    if (!test::have_command("script"))
        GTEST_SKIP() << "needs script (util-linux) for a pseudo-terminal";
    Fixture f;
    ASSERT_FALSE(test::read_file(f.key).empty()) << "no fast key found";
    for (const char* mode : {"encrypt", "decrypt"}) {
        SCOPED_TRACE(mode);
        const bool enc = mode[0] == 'e';
        const std::string in = enc ? f.big : f.dir.file("big.enc");
        const std::string out = enc ? f.dir.file("big.enc") : f.dir.file("big.dec");
        const test::RunResult shown = f.on_terminal(f.tool(mode, in, out));
        EXPECT_EQ(shown.status, 0) << shown.out;
        EXPECT_NE(shown.out.find("%  "), std::string::npos) << shown.out;
        EXPECT_NE(shown.out.find(" MB/s"), std::string::npos) << shown.out;
        // The last thing on the terminal is the erased line: a carriage return,
        // blanks, and a carriage return.
        const auto last_text = shown.out.find_last_not_of(" \r\n");
        ASSERT_NE(last_text, std::string::npos);
        const std::string tail = shown.out.substr(last_text + 1);
        EXPECT_EQ(tail.find_first_not_of(" \r\n"), std::string::npos);
        EXPECT_GE(std::count(tail.begin(), tail.end(), ' '), 10) << "the line was not erased";
    }
    EXPECT_EQ(test::read_file(f.dir.file("big.dec")), test::read_file(f.big));

    // A small input shows nothing, even on a terminal.
    const test::RunResult quiet = f.on_terminal(f.tool("e", f.small, f.dir.file("small.enc")));
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.out, "");
}

TEST(ProgressLine, NeverShowsWithoutATerminal)
{
    Fixture f;
    ASSERT_FALSE(test::read_file(f.key).empty()) << "no fast key found";
    const std::string err_file = f.dir.file("err");
    // Standard error a file.
    const test::RunResult to_file = test::shell(f.tool("e", f.big, f.dir.file("big.enc")) + " 2>'" + err_file + "'");
    EXPECT_EQ(to_file.status, 0);
    EXPECT_EQ(to_file.out, "");
    EXPECT_EQ(test::read_text(err_file), "");
    // Standard error a pipe (the shell's capture).
    const test::RunResult to_pipe = test::shell(f.tool("d", f.dir.file("big.enc"), f.dir.file("big.dec")));
    EXPECT_EQ(to_pipe.status, 0);
    EXPECT_EQ(to_pipe.out, "") << "standard error or output was written";
}
