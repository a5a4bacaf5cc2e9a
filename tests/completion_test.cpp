// The bash completion of the three programs: each file is sourced by a real
// bash and its function called with a command line, as bash calls it.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/test_support.h"

namespace {

std::string quoted(const std::string& word)
{
    std::string out(1, '\'');
    for (const char c : word) {
        if (c == '\'')
            out.append("'\\''");
        else
            out.push_back(c);
    }
    out.push_back('\'');
    return out;
}

struct Case {
    std::vector<std::string> words;  // the command line, the word being completed last
    std::string replies;             // COMPREPLY sorted, one a line
};

// COMPREPLY of the program's completion function for the words, completed in
// a folder with a few files.
std::string complete(const test::TempDir& dir, const std::string& program, const std::vector<std::string>& words)
{
    std::string array;
    for (const std::string& w : words)
        array.append(" ").append(quoted(w));
    const std::string script = "cd " + quoted(dir.path()) + " && source " +
                               quoted(std::string(SOURCE_DIR) + "/completions/" + program) + " && COMP_WORDS=(" +
                               array + ") && COMP_CWORD=" + std::to_string(words.size() - 1) + " && _" + program +
                               " && for w in \"${COMPREPLY[@]}\"; do printf '%s\\n' \"$w\"; done | LC_ALL=C sort";
    const test::RunResult r = test::run("bash", {"--norc", "--noprofile", "-c", script});
    EXPECT_EQ(r.status, 0);
    return r.out;
}

class Completion : public testing::Test {
protected:
    void SetUp() override
    {
        if (!test::have_command("bash"))
            GTEST_SKIP() << "bash is not installed";
        for (const char* name : {"alpha.key", "alpha.txt", "beta.ps", "-dash.key"})
            test::write_file(dir.file(name), std::string("x"));
        std::filesystem::create_directory(dir.file("sub"));
        std::filesystem::create_directory(dir.file("sub/inner"));
        test::write_file(dir.file("sub/made.key"), std::string("x"));
    }

    void check(const std::string& program, const std::vector<Case>& cases)
    {
        for (const Case& c : cases) {
            std::string line;
            for (const std::string& w : c.words)
                line.append("[").append(w).append("]");
            SCOPED_TRACE(line);
            std::vector<std::string> words{program};
            words.insert(words.end(), c.words.begin(), c.words.end());
            EXPECT_EQ(complete(dir, program, words), c.replies);
        }
        // Registered for the program's name.
        const test::RunResult r = test::run(
            "bash", {"--norc", "--noprofile", "-c",
                     "source " + quoted(std::string(SOURCE_DIR) + "/completions/" + program) + " && complete -p " +
                         program});
        EXPECT_EQ(r.out, "complete -F _" + program + " " + program + "\n");
    }

    test::TempDir dir;
};

const std::string ALL_FILES = "-dash.key\nalpha.key\nalpha.txt\nbeta.ps\nsub\n";
// --help and --version, alone, beside the key files that begin with '-'.
const std::string HELP_AND_KEYS = "--help\n--version\n-dash.key\n";
const std::string OPTIONS = "-d\n-e\n-g\n-t\n";

}  // namespace

TEST_F(Completion, CipherGen)
{
    check("cipher_gen", {
                            {{""}, ALL_FILES},
                            {{"al"}, "alpha.key\nalpha.txt\n"},
                            {{"-"}, HELP_AND_KEYS},
                            {{"--v"}, "--version\n"},
                            {{"-d"}, "-dash.key\n"},
                            {{"--help", ""}, OPTIONS},  // not alone: the key file
                            {{"k", ""}, OPTIONS},
                            {{"k", "-"}, OPTIONS},
                            {{"k", "-g"}, "-g\n"},
                            {{"k", "al"}, ""},  // a word cipher_gen ignores
                            {{"k", "-g", "b"}, "beta.ps\n"},
                            {{"k", "-E", ""}, ALL_FILES},  // either case
                            {{"k", "-e", "out.c", ""}, OPTIONS},
                            {{"k", "-e", "out.c", "x", "-t", ""}, ALL_FILES},
                            // The word after an option is its file name, whatever it looks like.
                            {{"k", "-e", "-d", ""}, OPTIONS},
                            // The first word is the key, even when it looks like an option.
                            {{"-e", ""}, OPTIONS},
                            {{"k", "-x", ""}, OPTIONS},
                        });
}

TEST_F(Completion, CipherTool)
{
    check("cipher_tool", {
                             {{"al"}, "alpha.key\nalpha.txt\n"},
                             {{"-"}, HELP_AND_KEYS},
                             {{"--h"}, "--help\n"},
                             {{"--help", ""}, "decrypt\nencrypt\n"},  // not alone: the key file
                             {{"k", ""}, "decrypt\nencrypt\n"},
                             {{"k", "-"}, ""},
                             {{"k", "e", "-"}, "-dash.key\n"},
                             {{"k", "e"}, "encrypt\n"},
                             {{"k", "x"}, ""},
                             {{"k", "e", "b"}, "beta.ps\n"},
                             {{"k", "d", "in", ""}, ALL_FILES},
                             {{"k", "d", "in", "out", ""}, ""},
                         });
}

TEST_F(Completion, CipherKey)
{
    check("cipher_key", {
                            {{""}, "check\ndraw\nnew\n"},
                            {{"n"}, "new\n"},
                            {{"d"}, "draw\n"},
                            {{"-"}, "--help\n--version\n"},
                            {{"--v"}, "--version\n"},
                            // A new key never replaces a file: only folders.
                            {{"new", ""}, "sub\n"},
                            {{"new", "s"}, "sub\n"},
                            {{"new", "al"}, ""},
                            {{"new", "sub/"}, "sub/inner\n"},
                            {{"--help", ""}, ""},
                            {{"check", ""}, ALL_FILES},
                            {{"bogus", ""}, ""},
                            {{"new", "k", ""}, "--fast\n"},  // or the length in bytes, not completed
                            {{"new", "k", "--f"}, "--fast\n"},
                            {{"new", "k", "3"}, ""},
                            {{"new", "k", "32", ""}, "--fast\n"},
                            {{"new", "k", "--fast", ""}, ""},
                            {{"new", "k", "32", "--fast", ""}, ""},
                            {{"check", "k", ""}, ""},
                            {{"draw", "al"}, "alpha.key\nalpha.txt\n"},
                            {{"draw", "k", "b"}, "beta.ps\n"},
                            {{"draw", "k", "out.svg", ""}, ""},
                        });
}
