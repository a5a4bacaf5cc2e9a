// cipher_gen's command line, run as a real program.
#include <gtest/gtest.h>

#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/piped_run.h"
#include "tests/support/test_support.h"

namespace {

// The usage test compares the whole output with the program's path followed by this text, so a
// change of one space in cipher_gen's help must be made here too.
const std::string USAGE_TAIL =
    " <keyfile> [-e <out.c>] [-d <out.c>] [-t <out.c>] [-g <out.ps>]\n\n"
    "<keyfile>     File containing encryption/decryption key\n"
    "-e <out.c>    Write C encoder source to <out.c>\n"
    "-d <out.c>    Write C decoder source to <out.c>\n"
    "-t <out.c>    Write C diffusion test source to <out.c>\n"
    "-g <out.ps>   Write PostScript graph to <out.ps>\n";

// One run of cipher_gen and what it must leave behind. The words in capitals are placeholders
// because each case runs in a folder of its own, whose path is known only at run time.
struct CliCase {
    const char* name;
    std::vector<std::string> args;  // "KEY" stands for the key file's path
    std::string out;                // "SUMMARY" stands for the summary line
    int status;
    // Names relative to the case's folder. An output elsewhere, such as /dev/full, is not listed.
    std::vector<std::string> created;
    std::vector<std::string> absent;
};

// Takes the expected summary from the program itself, by a run with the key alone, whose whole
// output is that line. The callers' comparisons then show that options do not alter it, not that
// its figures are right.
std::string summary_of(const std::string& key)
{
    return test::run(CIPHER_GEN, {key}).out;
}

}  // namespace

TEST(CipherGenCli, ArgumentCases)
{
    test::TempDir dir;
    const std::string key = dir.file("key");
    test::write_file(key, std::string("a key of some bytes"));
    const std::string summary = summary_of(key);
    // rfind with position 0 matches only at the start. Without this check an error message could
    // pass for the summary in the cases below.
    ASSERT_EQ(summary.rfind("blocksize = ", 0), 0u) << summary;

    const std::string long_name(300, 'n');
    // An option takes the next word as its file, whatever that word looks like: in "-e -d" the
    // file is named "-d". The missing word is noticed before the letter is judged, so a final "-x"
    // is an error while "-x out.c" is skipped as a pair. A failed output gives status 1 but the
    // later options still run. The empty key name ends with 14, the length of "Can not open " and
    // its newline.
    const CliCase cases[] = {
        {"only the key", {"KEY"}, "SUMMARY", 0, {}, {}},
        {"option without file", {"KEY", "-e"}, "SUMMARY" "not enough arguments for -e\n", 1, {}, {}},
        {"unknown letter last", {"KEY", "-x"}, "SUMMARY" "not enough arguments for -x\n", 1, {}, {}},
        {"lone dash last", {"KEY", "-"}, "SUMMARY" "not enough arguments for -\n", 1, {}, {}},
        {"ignored words", {"KEY", "-x", "out.c", "-e", "enc.c"}, "SUMMARY", 0, {"enc.c"}, {"out.c"}},
        {"file name beginning with a dash", {"KEY", "-e", "-d"}, "SUMMARY", 0, {"-d"}, {}},
        {"upper case and long words", {"KEY", "-G", "g1.ps", "-graph", "g2.ps", "-T", "t.c", "-Decoder", "d.c"},
         "SUMMARY", 0, {"g1.ps", "g2.ps", "t.c", "d.c"}, {}},
        {"walk ends at a missing name", {"KEY", "-e", "e.c", "-d"}, "SUMMARY" "not enough arguments for -d\n", 1,
         {"e.c"}, {}},
        {"uncreatable output goes on", {"KEY", "-e", "no/such/dir.c", "-d", "d.c"},
         "SUMMARY" "Can not create no/such/dir.c\n", 1, {"d.c"}, {}},
        {"write fails on a full device", {"KEY", "-g", "/dev/full", "-e", "e.c"},
         "SUMMARY" "Can not write /dev/full\n", 1, {"e.c"}, {}},
        {"output is the key file", {"KEY", "-g", "./key", "-e", "e.c"},
         "SUMMARY" "Can not create ./key: same file as " + key + "\n", 1, {"e.c"}, {}},
        {"output is a folder", {"KEY", "-e", ".", "-d", "d.c"}, "SUMMARY" "Can not create .\n", 1, {"d.c"}, {}},
        // An empty name names no file: nothing is written for it.
        {"empty output name goes on", {"KEY", "-e", "", "-d", "d.c"}, "SUMMARY" "Can not create \n", 1, {"d.c"},
         {}},
        {"empty key name", {"", "-e", "e.c"}, "Can not open \n", 14, {}, {"e.c"}},
    };
    for (const CliCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh folder for each case, so that a file made by one cannot satisfy or spoil the
        // checks of the next.
        test::TempDir work;
        // The key is copied in because one case names it as "./key", which must be the same file
        // as the key argument.
        test::write_file(work.file("key"), test::read_file(key));
        std::vector<std::string> args;
        for (const auto& a : c.args)
            args.push_back(a == "KEY" ? work.file("key") : a);
        std::string want = c.out;
        const auto at = want.find("SUMMARY");
        // 7 is the length of "SUMMARY". The case with the empty key name has no such word, since
        // it fails before the summary is printed.
        if (at != std::string::npos)
            want.replace(at, 7, summary);
        // The table was built with the shared key's path, but the run gets the copy, so a message
        // that quotes the key's path must quote the copy's.
        const auto key_at = want.find(key);
        if (key_at != std::string::npos)
            want.replace(key_at, key.size(), work.file("key"));
        const test::RunResult r = test::run(CIPHER_GEN, args, work.path());
        EXPECT_EQ(r.out, want);
        EXPECT_EQ(r.status, c.status);
        for (const auto& f : c.created)
            EXPECT_TRUE(test::file_exists(work.file(f))) << f;
        for (const auto& f : c.absent)
            EXPECT_FALSE(test::file_exists(work.file(f))) << f;
        // Matters most where the output is the key file: the refusal must come before anything is
        // written to it.
        EXPECT_EQ(test::read_file(work.file("key")), test::read_file(key)) << "the key file changed";
        // Failed outputs must not leave their temporary files either; those carry ".partial-" in
        // their names.
        for (const auto& entry : std::filesystem::directory_iterator(work.path()))
            EXPECT_EQ(entry.path().filename().string().find(".partial-"), std::string::npos) << "left behind";
    }
}

TEST(CipherGenCli, EarlyErrorsEndWithTheCharacterCount)
{
    test::TempDir dir;
    const test::RunResult usage = test::run(CIPHER_GEN, {});
    EXPECT_EQ(usage.out, std::string(CIPHER_GEN) + USAGE_TAIL);
    // The status is the number of characters printed, capped at 255. The usage text alone is
    // longer than that, so this expects 255 wherever the program lies.
    EXPECT_EQ(usage.status, std::min<int>(255, static_cast<int>(usage.out.size())));

    const std::string missing = dir.file("missing");
    const test::RunResult open = test::run(CIPHER_GEN, {missing, "-e", dir.file("e.c")});
    EXPECT_EQ(open.out, "Can not open " + missing + "\n");
    // Holds as long as the temporary folder's path is short enough to keep the message within 255
    // characters.
    EXPECT_EQ(open.status, static_cast<int>(open.out.size()));
    EXPECT_FALSE(test::file_exists(dir.file("e.c")));

    // A status is taken modulo 256: a long message must not end with 0.
    const std::string long_missing = dir.file(std::string(240, 'm'));
    // 240 letters, the 13 characters of "Can not open " and the newline make 254; the folder's
    // path takes the message past 255.
    const test::RunResult long_open = test::run(CIPHER_GEN, {long_missing});
    EXPECT_EQ(long_open.out, "Can not open " + long_missing + "\n");
    EXPECT_EQ(long_open.status, 255);
}

// A folder opens for reading but every read of it fails; read as a key it
// would give the empty key's cipher.
TEST(CipherGenCli, AKeyThatCannotBeReadIsRefused)
{
    test::TempDir dir;
    const test::RunResult r = test::run(CIPHER_GEN, {dir.path(), "-e", dir.file("e.c")});
    EXPECT_EQ(r.out, "Can not read " + dir.path() + "\n");
    // A plain 1, not the character count that a failed open gives.
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(test::file_exists(dir.file("e.c")));
}

TEST(CipherGenCli, KeysOfAnyNameAndLength)
{
    test::TempDir dir;
    test::write_file(dir.file("-k"), std::string("dash"));
    test::write_file(dir.file("empty"), std::string());
    // Run from inside the folder so that the word itself begins with a dash: the first word is the
    // key even when it looks like an option.
    const test::RunResult dash = test::run(CIPHER_GEN, {"-k"}, dir.path());
    EXPECT_EQ(dash.status, 0);
    EXPECT_EQ(dash.out.rfind("blocksize = ", 0), 0u) << dash.out;
    // An empty file is a valid key, unlike an empty name or a key that cannot be read.
    const test::RunResult empty = test::run(CIPHER_GEN, {dir.file("empty")});
    EXPECT_EQ(empty.status, 0);
    EXPECT_EQ(empty.out.rfind("blocksize = ", 0), 0u) << empty.out;
}

TEST(CipherGenCli, NewOutputsArePrivateAndExistingOnesKeepTheirMode)
{
    test::TempDir dir;
    test::write_file(dir.file("key"), std::string("k"));
    test::write_file(dir.file("old.c"), std::string("old contents"));
    // Set explicitly, so that the mode to be kept does not depend on the umask and differs from
    // the 0600 of a new output.
    ASSERT_EQ(chmod(dir.file("old.c").c_str(), 0644), 0);
    const test::RunResult r = test::run(CIPHER_GEN, {"key", "-e", "new.c", "-e", "old.c"}, dir.path());
    EXPECT_EQ(r.status, 0);
    struct stat st;
    ASSERT_EQ(stat(dir.file("new.c").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(dir.file("old.c").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    // Shows that the file was really rewritten; otherwise an untouched file would pass the mode
    // check.
    EXPECT_NE(test::read_text(dir.file("old.c")), "old contents");
}

// An output named by a descriptor of the process is written through it, as
// the shell set it up: after ">>" the log keeps its lines. The summary line
// and the messages then go to standard error.
TEST(CipherGenCli, StandardOutputByNameAppendsToTheLog)
{
    test::TempDir dir;
    const std::string key = dir.file("key");
    test::write_file(key, std::string("a key of some bytes"));
    const std::string summary = summary_of(key);
    // The expected data comes from a run into ordinary files, so the cases below compare the two
    // ways of writing byte for byte.
    ASSERT_EQ(test::run(CIPHER_GEN, {key, "-e", dir.file("enc.c"), "-g", dir.file("graph.ps")}).status, 0);
    const std::string encoder = test::read_text(dir.file("enc.c")), graph = test::read_text(dir.file("graph.ps"));
    const std::string old = "the log's earlier lines\n";

    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string appended;
        std::string err;
        int status;
    };
    // Outputs that share the descriptor follow each other in the order of their options, encoder
    // before graph. In the last case the log is also the key, so the output is refused and nothing
    // is appended.
    const Case cases[] = {
        {"-e /dev/stdout", {key, "-e", "/dev/stdout"}, encoder, summary, 0},
        {"-e /dev/fd/1", {key, "-e", "/dev/fd/1"}, encoder, summary, 0},
        {"two outputs to standard output", {key, "-e", "/dev/stdout", "-g", "/proc/self/fd/1"}, encoder + graph,
         summary, 0},
        {"a message with the data", {key, "-e", "/dev/stdout", "-d", "no/such/d.c", "-e"}, encoder,
         summary + "Can not create no/such/d.c\nnot enough arguments for -e\n", 1},
        {"standard output is the key", {dir.file("log"), "-e", "/dev/stdout"}, "",
         "blocksize = " /* checked below */, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Reset for each case, or the data appended by earlier ones would pile up. It also serves
        // as the key of the last case.
        test::write_file(dir.file("log"), old);
        const test::PipedRun r = test::run_appending(CIPHER_GEN, c.args, dir.path(), dir.file("log"));
        EXPECT_EQ(r.status, c.status);
        // Here the key is the log's text, so the summary differs from the one taken above; only
        // its beginning and the refusal are checked.
        if (c.args[0] == dir.file("log")) {
            EXPECT_EQ(r.err.rfind("blocksize = ", 0), 0u) << r.err;
            EXPECT_NE(r.err.find("Can not create /dev/stdout: same file as " + dir.file("log") + "\n"),
                      std::string::npos)
                << r.err;
        } else {
            EXPECT_EQ(r.err, c.err);
        }
        // The old lines must come first and whole: truncating the log or writing from its start
        // would fail here.
        EXPECT_EQ(test::read_text(dir.file("log")), old + c.appended);
    }
}
