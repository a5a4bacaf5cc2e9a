// cipher_tool's command line, run as a real program: every message and exit
// status, and files that are never lost.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <thread>

#include <fcntl.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/piped_run.h"
#include "tests/support/test_support.h"

namespace {

using test::Bytes;

constexpr std::size_t BS = 32;  // the sample key's block size
constexpr int COUNT = -2;       // status: the characters printed, at most 255
const std::string OLD_CONTENTS = "old contents";

// What the output argument names after the run.
enum class Expect {
    ABSENT,     // no such file
    OLD,        // the existing output, untouched
    EQUALS,     // a copy of the fixture `of`
    SEALED,     // an encryption of the fixture `of`
    UNCHECKED,  // a device
};

struct ToolCase {
    std::string name;
    std::vector<std::string> args;  // run in the work folder; "{long}" is a long missing name
    std::string out;                // "{tool}" is the program's path, "{long}" as above
    int status;
    Expect expect;
    std::string of = "";
};

// Files that every case finds in its work folder.
struct Fixtures {
    test::TempDir dir;
    std::vector<std::pair<std::string, Bytes>> files;  // never changed by any run

    void add(const std::string& name, const Bytes& bytes)
    {
        test::write_file(dir.file(name), bytes);
        files.emplace_back(name, bytes);
    }
    const Bytes& operator[](const std::string& name) const
    {
        for (const auto& [n, b] : files)
            if (n == name)
                return b;
        throw std::runtime_error("no fixture " + name);
    }
};

Bytes encrypt_with_tool(const std::string& dir, const std::string& key, const Bytes& plain)
{
    test::write_file(dir + "/plain.tmp", plain);
    const test::RunResult r = test::run(CIPHER_TOOL, {key, "encrypt", "plain.tmp", "sealed.tmp"}, dir);
    if (r.status != 0)
        throw std::runtime_error("encryption failed: " + r.out);
    return test::read_file(dir + "/sealed.tmp");
}

Bytes decrypt_with_tool(const std::string& dir, const std::string& key, const std::string& sealed)
{
    const test::RunResult r = test::run(CIPHER_TOOL, {key, "decrypt", sealed, "plain.tmp"}, dir);
    if (r.status != 0)
        throw std::runtime_error("decryption failed: " + r.out);
    return test::read_file(dir + "/plain.tmp");
}

void add_fixtures(Fixtures& f)
{
    std::mt19937 rng(0xC11u);
    f.add("key", test::read_file(SAMPLE_KEY));
    f.add("plain", test::random_bytes(rng, 3 * BS + 4));
    // More than one chunk, and enough pieces for several threads.
    f.add("large", test::random_bytes(rng, 1100000));
    f.add("empty", {});
    const Bytes sealed = encrypt_with_tool(f.dir.path(), "key", f["plain"]);
    if (sealed.size() != 5 * BS)
        throw std::runtime_error("the sample key's block size is not 32 bytes");
    f.add("sealed", sealed);
    f.add("sealed_large", encrypt_with_tool(f.dir.path(), "key", f["large"]));
    f.add("odd", [&] { Bytes b = sealed; b.push_back(0); return b; }());
    f.add("one_block", Bytes(sealed.begin(), sealed.begin() + BS));
    f.add("cut", Bytes(sealed.begin(), sealed.end() - BS));
    f.add("longer", [&] { Bytes b = sealed; b.insert(b.end(), sealed.end() - BS, sealed.end()); return b; }());
    f.add("sealed_empty", encrypt_with_tool(f.dir.path(), "key", {}));
    f.add("cut_inside", Bytes(sealed.begin(), sealed.end() - 1));
    f.add("-", f["plain"]);
}

// Puts the fixtures into a fresh work folder, with the special files that
// each case may use.
void set_up_work(const Fixtures& f, const test::TempDir& work)
{
    for (const auto& [name, bytes] : f.files)
        test::write_file(work.file(name), bytes);
    test::write_file(work.file("old"), OLD_CONTENTS);
    if (link(work.file("plain").c_str(), work.file("alias").c_str()) != 0 ||
        mkfifo(work.file("fifo").c_str(), 0600) != 0 || mkdir(work.file("folder").c_str(), 0700) != 0)
        throw std::runtime_error("cannot make the special files");
    // Sparse files that cost no disk: a plaintext of 4 GiB, and an encrypted
    // empty plaintext stretched by 4 GiB, whose length would fit its size word
    // if it wrapped to 32 bits.
    test::write_file(work.file("wrapped"), f["sealed_empty"]);
    test::write_file(work.file("big"), Bytes{});
    if (truncate(work.file("big").c_str(), off_t{1} << 32) != 0 ||
        truncate(work.file("wrapped").c_str(), (off_t{1} << 32) + static_cast<off_t>(BS)) != 0)
        throw std::runtime_error("cannot make the sparse files");
}

std::string replace_all(std::string s, const std::string& from, const std::string& to)
{
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

}  // namespace

TEST(CipherToolCli, MessagesStatusesAndFiles)
{
    Fixtures fixtures;
    add_fixtures(fixtures);
    const std::string long_name(250, 'm');
    const std::string usage = "{tool} <key> <encrypt|decrypt> <infile> <outfile>\n";
    const std::string decrypt_error = "Decrypt error\n";

    const ToolCase cases[] = {
        {"no arguments", {}, usage, COUNT, Expect::UNCHECKED},
        {"key only", {"key"}, usage, COUNT, Expect::UNCHECKED},
        {"three arguments", {"key", "e", "plain"}, usage, COUNT, Expect::UNCHECKED},
        {"missing key", {"nokey", "e", "plain", "out"}, "Can not open nokey\n", COUNT, Expect::ABSENT},
        {"missing key and input", {"nokey", "e", "noin", "out"}, "Can not open nokey\n", COUNT, Expect::ABSENT},
        {"missing input", {"key", "e", "noin", "out"}, "Can not open noin\n", COUNT, Expect::ABSENT},
        // A folder opens, but every read fails: as a key it would give the
        // empty key's cipher.
        {"key is a folder", {"folder", "e", "plain", "out"}, "Can not read folder\n", 1, Expect::ABSENT},
        {"key is a folder, existing output", {"folder", "d", "sealed", "old"}, "Can not read folder\n", 1,
         Expect::OLD},
        {"long missing input", {"key", "d", "{long}", "out"}, "Can not open {long}\n", 255, Expect::ABSENT},
        {"uncreatable output", {"key", "e", "plain", "nodir/out"}, "Can not create nodir/out\n", COUNT,
         Expect::ABSENT},
        {"output is a folder", {"key", "e", "plain", "folder"}, "Can not create folder\n", COUNT,
         Expect::UNCHECKED},

        // Only the first character of the mode word counts.
        {"mode e", {"key", "e", "plain", "out"}, "", 0, Expect::SEALED, "plain"},
        {"mode E", {"key", "E", "plain", "out"}, "", 0, Expect::SEALED, "plain"},
        {"mode encrypt", {"key", "encrypt", "plain", "out"}, "", 0, Expect::SEALED, "plain"},
        {"mode Encrypt", {"key", "Encrypt", "plain", "out"}, "", 0, Expect::SEALED, "plain"},
        {"mode exit", {"key", "exit", "plain", "out"}, "", 0, Expect::SEALED, "plain"},
        {"mode decrypt", {"key", "decrypt", "sealed", "out"}, "", 0, Expect::EQUALS, "plain"},
        {"mode Decrypt", {"key", "Decrypt", "sealed", "out"}, "", 0, Expect::EQUALS, "plain"},
        {"mode x", {"key", "x", "sealed", "out"}, "", 0, Expect::EQUALS, "plain"},
        {"empty mode", {"key", "", "sealed", "out"}, "", 0, Expect::EQUALS, "plain"},
        // More than four arguments, as a shell pattern gives them: nothing is
        // opened, and the file that would have been the output stays.
        {"five arguments", {"key", "e", "plain", "out", "more"}, usage, COUNT, Expect::ABSENT},
        {"a pattern's three files", {"key", "e", "plain", "old", "sealed"}, usage, COUNT, Expect::OLD},
        {"six arguments", {"key", "e", "plain", "out", "more", "words"}, usage, COUNT, Expect::ABSENT},
        // An empty name names no file: refused before the key is read.
        {"empty key name", {"", "e", "plain", "out"}, "Can not open \n", COUNT, Expect::ABSENT},
        {"empty input name", {"folder", "e", "", "out"}, "Can not open \n", COUNT, Expect::ABSENT},
        {"empty output name", {"folder", "d", "sealed", ""}, "Can not create \n", COUNT, Expect::UNCHECKED},

        {"empty plaintext", {"key", "e", "empty", "out"}, "", 0, Expect::SEALED, "empty"},
        {"empty plaintext back", {"key", "d", "sealed_empty", "out"}, "", 0, Expect::EQUALS, "empty"},
        {"large plaintext", {"key", "e", "large", "out"}, "", 0, Expect::SEALED, "large"},
        {"large plaintext back", {"key", "d", "sealed_large", "out"}, "", 0, Expect::EQUALS, "large"},
        {"existing output is replaced", {"key", "d", "sealed", "old"}, "", 0, Expect::EQUALS, "plain"},

        // The size rule refuses before the output is created.
        {"decrypting a plaintext", {"key", "d", "plain", "out"}, decrypt_error, 1, Expect::ABSENT},
        {"0-byte file", {"key", "d", "empty", "out"}, decrypt_error, 1, Expect::ABSENT},
        {"length not a multiple of BS", {"key", "d", "odd", "out"}, decrypt_error, 1, Expect::ABSENT},
        {"one block with a size word", {"key", "d", "one_block", "out"}, decrypt_error, 1, Expect::ABSENT},
        {"a block removed", {"key", "d", "cut", "out"}, decrypt_error, 1, Expect::ABSENT},
        {"a block appended", {"key", "d", "longer", "out"}, decrypt_error, 1, Expect::ABSENT},
        {"4 GiB longer than its size word", {"key", "d", "wrapped", "out"}, decrypt_error, 1, Expect::ABSENT},
        {"refused into an existing output", {"key", "d", "cut", "old"}, decrypt_error, 1, Expect::OLD},

        // Inputs without a length (pipes and FIFOs have tests of their own),
        // and too long a plaintext.
        {"directory", {"key", "e", "folder", "out"}, "Can not read folder\n", 1, Expect::ABSENT},
        {"directory to decrypt", {"key", "d", "folder", "old"}, "Can not read folder\n", 1, Expect::OLD},
        {"character device", {"key", "e", "/dev/null", "out"}, "", 0, Expect::SEALED, "empty"},
        {"character device to decrypt", {"key", "d", "/dev/null", "old"}, decrypt_error, 1, Expect::OLD},
        // "-" is a file like any other.
        {"input named -", {"key", "e", "-", "out"}, "", 0, Expect::SEALED, "-"},
        {"output named -", {"key", "d", "sealed", "-"}, "", 0, Expect::EQUALS, "plain"},
        {"4 GiB plaintext", {"key", "e", "big", "out"},
         "Can not encrypt big: larger than 4294967295 bytes\n", 1, Expect::ABSENT},
        {"4 GiB plaintext, existing output", {"key", "encrypt", "big", "old"},
         "Can not encrypt big: larger than 4294967295 bytes\n", 1, Expect::OLD},

        // A full disk, noticed at a write or at the final close.
        {"full disk, small encryption", {"key", "e", "plain", "/dev/full"}, "Can not write /dev/full\n", 1,
         Expect::UNCHECKED},
        {"full disk, large encryption", {"key", "e", "large", "/dev/full"}, "Can not write /dev/full\n", 1,
         Expect::UNCHECKED},
        {"full disk, small decryption", {"key", "d", "sealed", "/dev/full"}, "Can not write /dev/full\n", 1,
         Expect::UNCHECKED},
        {"full disk, large decryption", {"key", "d", "sealed_large", "/dev/full"}, "Can not write /dev/full\n",
         1, Expect::UNCHECKED},

        // The output must not be the input or the key.
        {"output is the input", {"key", "e", "plain", "plain"}, "Can not create plain: same file as plain\n", 1,
         Expect::EQUALS, "plain"},
        {"output is the input by another path", {"key", "e", "plain", "./plain"},
         "Can not create ./plain: same file as plain\n", 1, Expect::EQUALS, "plain"},
        {"output is a link to the input", {"key", "e", "plain", "alias"},
         "Can not create alias: same file as plain\n", 1, Expect::EQUALS, "plain"},
        {"output is the encrypted input", {"key", "d", "sealed", "sealed"},
         "Can not create sealed: same file as sealed\n", 1, Expect::EQUALS, "sealed"},
        {"output is the key", {"./key", "e", "plain", "key"}, "Can not create key: same file as ./key\n", 1,
         Expect::EQUALS, "key"},
        {"output is the key and the input", {"key", "e", "key", "key"}, "Can not create key: same file as key\n",
         1, Expect::EQUALS, "key"},
    };

    // Every case on one thread, on threads, and with settings that give the
    // default: the same messages, statuses and files.
    struct ThreadSetting {
        ~ThreadSetting() { unsetenv("CIPHER_TOOL_THREADS"); }
    } restore;
    for (const char* threads : {"1", "3", "8", "0", "many", ""}) {
        SCOPED_TRACE(std::string("CIPHER_TOOL_THREADS=") + threads);
        setenv("CIPHER_TOOL_THREADS", threads, 1);
        for (const ToolCase& c : cases) {
            SCOPED_TRACE(c.name);
            test::TempDir work;
            set_up_work(fixtures, work);
            std::vector<std::string> args;
            for (const auto& a : c.args)
                args.push_back(replace_all(a, "{long}", long_name));
            const std::string want = replace_all(replace_all(c.out, "{tool}", CIPHER_TOOL), "{long}", long_name);

            const test::RunResult r = test::run(CIPHER_TOOL, args, work.path());
            EXPECT_EQ(r.out, want);
            EXPECT_EQ(r.status, c.status == COUNT ? std::min<int>(255, static_cast<int>(want.size())) : c.status);

            for (const auto& [name, bytes] : fixtures.files)
                EXPECT_TRUE(test::read_file(work.file(name)) == bytes) << name << " changed";
            for (const auto& entry : std::filesystem::directory_iterator(work.path()))
                EXPECT_EQ(entry.path().filename().string().find(".partial-"), std::string::npos) << "left behind";
            if (c.expect == Expect::UNCHECKED)
                continue;
            const std::string out_path = work.file(args.at(3));
            if (args[3] == "-") {
                // The output named "-" is a file of that name, and no fixture.
                EXPECT_TRUE(test::read_file(out_path) == fixtures[c.of]);
                continue;
            }
            switch (c.expect) {
            case Expect::ABSENT:
                EXPECT_FALSE(test::file_exists(out_path)) << "an output was created";
                break;
            case Expect::OLD:
                EXPECT_EQ(test::read_text(out_path), OLD_CONTENTS) << "the existing output was touched";
                break;
            case Expect::EQUALS:
                EXPECT_TRUE(test::read_file(out_path) == fixtures[c.of]);
                break;
            case Expect::SEALED: {
                const std::size_t n = fixtures[c.of].size();
                EXPECT_EQ(test::read_file(out_path).size(), BS * (1 + (n + BS - 1) / BS));
                EXPECT_TRUE(decrypt_with_tool(work.path(), "key", args[3]) == fixtures[c.of]);
                break;
            }
            case Expect::UNCHECKED:
                break;
            }
        }
    }
}

TEST(CipherToolCli, NewOutputsGetTheUsualModeAndExistingOnesKeepTheirs)
{
    test::TempDir dir;
    test::write_file(dir.file("key"), std::string("k"));
    test::write_file(dir.file("plain"), std::string("some plaintext"));
    test::write_file(dir.file("old"), OLD_CONTENTS);
    ASSERT_EQ(chmod(dir.file("old").c_str(), 0600), 0);
    const mode_t mask = umask(022);
    const test::RunResult made = test::run(CIPHER_TOOL, {"key", "e", "plain", "new"}, dir.path());
    const test::RunResult replaced = test::run(CIPHER_TOOL, {"key", "e", "plain", "old"}, dir.path());
    umask(mask);
    EXPECT_EQ(made.status, 0);
    EXPECT_EQ(replaced.status, 0);
    struct stat st;
    ASSERT_EQ(stat(dir.file("new").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    ASSERT_EQ(stat(dir.file("old").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(test::read_text(dir.file("old")), OLD_CONTENTS);
}

namespace {

// What standard output of a piped run shows.
enum class Shows {
    NOTHING,    // no byte
    PLAIN,      // the fixture `of`
    SEALED,     // an encryption of the fixture `of`
    PREFIX,     // the start of the fixture `of`, possibly empty
    ANY,        // whatever the decryption of a wrong input gave before its end
};

struct PipeCase {
    std::string name;
    std::vector<std::string> args;  // "key" and the input come from the fixtures or the pipe
    std::string feed;               // the fixture fed on standard input ("" for an empty pipe)
    std::string out;                // standard output when the data does not go there
    std::string err;
    int status;
    Shows shows;
    std::string of;
    Expect file = Expect::UNCHECKED;  // what `old` or `new` holds afterwards
    std::string file_of = "";
};

}  // namespace

// Pipes and FIFOs to and from cipher_tool: encryption spools the input, and
// decryption checks the size rule when the input ends. A refused input
// leaves a regular output as it was and gives status 1; an output that is a
// pipe keeps what was written. No message ever lands inside the data.
TEST(CipherToolCli, PipesInAndOut)
{
    Fixtures fixtures;
    add_fixtures(fixtures);
    const std::string refused = "Decrypt error\n";
    const PipeCase cases[] = {
        // Encryption from a pipe, to a file and to a pipe.
        {"empty pipe to a file", {"key", "e", "/dev/stdin", "new"}, "", "", "", 0, Shows::NOTHING, "", Expect::SEALED, "empty"},
        {"pipe to a file", {"key", "e", "/dev/stdin", "new"}, "plain", "", "", 0, Shows::NOTHING, "", Expect::SEALED, "plain"},
        {"pipe over an existing file", {"key", "e", "/dev/stdin", "old"}, "large", "", "", 0, Shows::NOTHING, "",
         Expect::SEALED, "large"},
        {"pipe to a pipe", {"key", "e", "/dev/stdin", "/dev/stdout"}, "large", "", "", 0, Shows::SEALED, "large"},
        {"empty pipe to a pipe", {"key", "e", "/dev/fd/0", "/dev/stdout"}, "", "", "", 0, Shows::SEALED, "empty"},
        {"a FIFO with its writer", {"key", "e", "fifo", "new"}, "", "", "", 0, Shows::NOTHING, "", Expect::SEALED, "plain"},

        // Decryption from a pipe.
        {"pipe to a pipe, back", {"key", "d", "/dev/stdin", "/dev/stdout"}, "sealed_large", "", "", 0, Shows::PLAIN,
         "large"},
        {"pipe over an existing file, back", {"key", "d", "/dev/stdin", "old"}, "sealed", "", "", 0, Shows::NOTHING, "",
         Expect::EQUALS, "plain"},
        {"empty plaintext back", {"key", "d", "/proc/self/fd/0", "/dev/stdout"}, "sealed_empty", "", "", 0,
         Shows::NOTHING, ""},

        // Refused inputs: to a file, which stays as it was, and to a pipe,
        // which keeps what was written.
        {"empty pipe over a file", {"key", "d", "/dev/stdin", "old"}, "", refused, "", 1, Shows::NOTHING, "", Expect::OLD},
        {"empty pipe to a pipe", {"key", "d", "/dev/stdin", "/dev/stdout"}, "", "", refused, 1, Shows::NOTHING, ""},
        {"cut by a block over a file", {"key", "d", "/dev/stdin", "old"}, "cut", refused, "", 1, Shows::NOTHING, "",
         Expect::OLD},
        {"cut by a block to a pipe", {"key", "d", "/dev/stdin", "/dev/stdout"}, "cut", "", refused, 1, Shows::PREFIX,
         "plain"},
        {"a block too long over a file", {"key", "d", "/dev/stdin", "old"}, "longer", refused, "", 1, Shows::NOTHING, "",
         Expect::OLD},
        {"a block too long to a pipe", {"key", "d", "/dev/stdin", "/dev/stdout"}, "longer", "", refused, 1,
         Shows::PREFIX, "plain"},
        {"cut inside a block over a file", {"key", "d", "/dev/stdin", "old"}, "cut_inside", refused, "", 1,
         Shows::NOTHING, "", Expect::OLD},
        {"cut inside a block to a pipe", {"key", "d", "/dev/stdin", "/dev/stdout"}, "cut_inside", "", refused, 1,
         Shows::PREFIX, "plain"},
        {"a byte too long to a pipe", {"key", "d", "/dev/stdin", "/dev/stdout"}, "odd", "", refused, 1, Shows::PREFIX,
         "plain"},
        {"a plaintext over a file", {"key", "d", "/dev/stdin", "old"}, "plain", refused, "", 1, Shows::NOTHING, "",
         Expect::OLD},
        // Its header names some length: only the end of the input tells.
        {"a large plaintext to a pipe", {"key", "d", "/dev/stdin", "/dev/stdout"}, "large", "", refused, 1,
         Shows::ANY, ""},
        {"large, cut by a block, over a file", {"key", "d", "/dev/stdin", "old"}, "large_cut", refused, "", 1,
         Shows::NOTHING, "", Expect::OLD},
        {"large, cut by a block, to a pipe", {"key", "d", "/dev/stdin", "/dev/stdout"}, "large_cut", "", refused, 1,
         Shows::PREFIX, "large"},

        // A pipe's name does not make the output the input.
        {"same pipe named twice", {"key", "e", "/dev/stdin", "/dev/stdin"}, "plain",
         "Can not create /dev/stdin: same file as /dev/stdin\n", "", 1, Shows::NOTHING, ""},
    };
    const Bytes& sealed_large = fixtures["sealed_large"];
    fixtures.add("large_cut", Bytes(sealed_large.begin(), sealed_large.end() - static_cast<std::ptrdiff_t>(BS)));

    struct ThreadSetting {
        ~ThreadSetting() { unsetenv("CIPHER_TOOL_THREADS"); }
    } restore;
    for (const char* threads : {"1", "4", ""}) {
        SCOPED_TRACE(std::string("CIPHER_TOOL_THREADS=") + threads);
        setenv("CIPHER_TOOL_THREADS", threads, 1);
        for (const PipeCase& c : cases) {
            SCOPED_TRACE(c.name);
            test::TempDir work;
            set_up_work(fixtures, work);
            const Bytes fed = c.feed.empty() ? Bytes{} : fixtures[c.feed];
            test::PipedStreams streams;
            std::thread fifo_writer;
            if (c.args[2] == "fifo") {
                // The writer comes when the run waits for it, as to `cat`.
                fifo_writer = std::thread([&] {
                    const int fd = open(work.file("fifo").c_str(), O_WRONLY);
                    const Bytes& plain = fixtures["plain"];
                    EXPECT_EQ(write(fd, plain.data(), plain.size()), static_cast<ssize_t>(plain.size()));
                    close(fd);
                });
            } else {
                streams.feed = test::feed_bytes(fed);
            }
            // The work folder is the run's TMPDIR: a spool with a name would show.
            streams.in_child = [&] { setenv("TMPDIR", work.path().c_str(), 1); };
            std::set<std::string> before;
            for (const auto& entry : std::filesystem::directory_iterator(work.path()))
                before.insert(entry.path().filename().string());
            const test::PipedRun r = test::run_piped(CIPHER_TOOL, c.args, work.path(), streams);
            if (fifo_writer.joinable())
                fifo_writer.join();

            const bool to_stdout = c.args[3] == "/dev/stdout";
            const std::string printed = to_stdout ? "" : std::string(r.out.begin(), r.out.end());
            EXPECT_EQ(printed, c.out);
            EXPECT_EQ(r.err, c.err);
            EXPECT_EQ(r.signal, 0);
            EXPECT_EQ(r.status, c.status == COUNT ? static_cast<int>(c.out.size()) : c.status);
            const Bytes data = to_stdout ? r.out : Bytes{};
            switch (c.shows) {
            case Shows::NOTHING:
                EXPECT_TRUE(data.empty()) << data.size() << " bytes on standard output";
                break;
            case Shows::PLAIN:
                EXPECT_TRUE(data == fixtures[c.of]);
                break;
            case Shows::PREFIX: {
                const Bytes& of = fixtures[c.of];
                EXPECT_TRUE(data.size() <= of.size() && std::equal(data.begin(), data.end(), of.begin()))
                    << "what was written is not the start of the plaintext";
                break;
            }
            case Shows::ANY:
                break;
            case Shows::SEALED:
                test::write_file(work.file("sealed.out"), data);
                EXPECT_TRUE(decrypt_with_tool(work.path(), "key", "sealed.out") == fixtures[c.of]);
                break;
            }
            const std::string file = work.file(c.args[3]);
            switch (c.file) {
            case Expect::OLD:
                EXPECT_EQ(test::read_text(file), OLD_CONTENTS) << "the existing output was touched";
                break;
            case Expect::EQUALS:
                EXPECT_TRUE(test::read_file(file) == fixtures[c.file_of]);
                break;
            case Expect::SEALED:
                EXPECT_TRUE(decrypt_with_tool(work.path(), "key", c.args[3]) == fixtures[c.file_of]);
                break;
            default:
                break;
            }
            for (const auto& [name, bytes] : fixtures.files)
                EXPECT_TRUE(test::read_file(work.file(name)) == bytes) << name << " changed";
            for (const auto& entry : std::filesystem::directory_iterator(work.path()))
                EXPECT_EQ(entry.path().filename().string().find(".partial-"), std::string::npos) << "left behind";
            std::set<std::string> after;
            for (const auto& entry : std::filesystem::directory_iterator(work.path()))
                after.insert(entry.path().filename().string());
            after.erase("plain.tmp");
            after.erase("sealed.out");
            after.erase("new");
            EXPECT_EQ(after, before) << "the run left a file behind";
        }
    }
}

namespace {

struct StdoutCase {
    std::string name;
    std::vector<std::string> args;
    std::string log;       // the file that standard output is, opened as ">>" opens it
    std::string appended;  // the fixture that the log must hold after OLD_CONTENTS, "SEALED:<fixture>" for an encryption
    std::string err;
    int status;
};

}  // namespace

// An output that names a descriptor of the process is written through it, as
// the shell set it up: ">>" appends, and the file is never emptied or
// renamed over. The messages then go to standard error.
TEST(CipherToolCli, StandardOutputByNameKeepsWhatTheShellSetUp)
{
    Fixtures fixtures;
    add_fixtures(fixtures);
    const StdoutCase cases[] = {
        {"/dev/stdout >> log", {"key", "d", "sealed", "/dev/stdout"}, "log", "plain", "", 0},
        {"/dev/fd/1 >> log", {"key", "d", "sealed_large", "/dev/fd/1"}, "log", "large", "", 0},
        {"/proc/self/fd/1 >> log", {"key", "d", "sealed", "/proc/self/fd/1"}, "log", "plain", "", 0},
        {"a link to /dev/stdout", {"key", "d", "sealed", "to_stdout"}, "log", "plain", "", 0},
        {"encryption >> log", {"key", "e", "plain", "/dev/stdout"}, "log", "SEALED:plain", "", 0},
        {"a refused input >> log", {"key", "d", "cut", "/dev/stdout"}, "log", "", "Decrypt error\n", 1},
        {"a missing input >> log", {"key", "d", "nothing", "/dev/fd/1"}, "log", "", "Can not open nothing\n", 21},
        {"standard output is the input", {"key", "e", "old", "/dev/stdout"}, "old", "",
         "Can not create /dev/stdout: same file as old\n", 1},
        {"standard output is the key", {"old", "e", "plain", "/dev/stdout"}, "old", "",
         "Can not create /dev/stdout: same file as old\n", 1},
    };
    for (const StdoutCase& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir work;
        set_up_work(fixtures, work);
        test::write_file(work.file("log"), OLD_CONTENTS);
        ASSERT_EQ(symlink("/dev/stdout", work.file("to_stdout").c_str()), 0);
        const test::PipedRun r = test::run_appending(CIPHER_TOOL, c.args, work.path(), work.file(c.log));
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, c.status);
        const Bytes got = test::read_file(work.file(c.log));
        ASSERT_GE(got.size(), OLD_CONTENTS.size());
        EXPECT_EQ(std::string(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(OLD_CONTENTS.size())), OLD_CONTENTS)
            << "the earlier lines are gone";
        const Bytes tail(got.begin() + static_cast<std::ptrdiff_t>(OLD_CONTENTS.size()), got.end());
        if (c.appended.rfind("SEALED:", 0) == 0) {
            test::write_file(work.file("tail"), tail);
            EXPECT_TRUE(decrypt_with_tool(work.path(), "key", "tail") == fixtures[c.appended.substr(7)]);
        } else {
            EXPECT_TRUE(tail == (c.appended.empty() ? Bytes{} : fixtures[c.appended])) << tail.size() << " bytes appended";
        }
    }

    // Standard error by name takes the data; the messages stay on standard
    // output.
    test::TempDir work;
    set_up_work(fixtures, work);
    test::PipedStreams streams;
    const test::PipedRun to_err = test::run_piped(CIPHER_TOOL, {"key", "d", "sealed", "/dev/stderr"}, work.path(), streams);
    EXPECT_EQ(to_err.status, 0);
    EXPECT_TRUE(Bytes(to_err.err.begin(), to_err.err.end()) == fixtures["plain"]);
    const test::PipedRun refused = test::run_piped(CIPHER_TOOL, {"key", "d", "cut", "/dev/stderr"}, work.path(), streams);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(std::string(refused.out.begin(), refused.out.end()), "Decrypt error\n");
    EXPECT_EQ(refused.err, "");
}

// Started with standard output closed, a program says on standard error why
// it fails, and no data lands there: an output that names standard output is
// refused, any other output is written as usual.
TEST(CipherToolCli, ClosedStandardOutputIsReportedOnStandardError)
{
    // A wrapper such as a memory checker opens its own files first, and its
    // log would take the closed descriptor.
    if (std::getenv("CIPHER_TEST_WRAPPER") != nullptr)
        GTEST_SKIP() << "the test wrapper would open standard output's descriptor for itself";
    Fixtures fixtures;
    add_fixtures(fixtures);
    struct ClosedCase {
        const char* name;
        const char* program;
        std::vector<std::string> args;
        std::string err;  // "SUMMARY" stands for cipher_gen's summary line
        int status;       // COUNT: the characters of err
    };
    const ClosedCase cases[] = {
        {"decryption to /dev/stdout", CIPHER_TOOL, {"key", "d", "sealed", "/dev/stdout"},
         "Can not create /dev/stdout\n", COUNT},
        {"encryption to /dev/fd/1", CIPHER_TOOL, {"key", "e", "plain", "/dev/fd/1"}, "Can not create /dev/fd/1\n",
         COUNT},
        {"a link to /dev/stdout", CIPHER_TOOL, {"key", "d", "sealed", "to_stdout"}, "Can not create to_stdout\n",
         COUNT},
        {"a refused input", CIPHER_TOOL, {"key", "d", "cut", "/dev/stdout"}, "Decrypt error\n", 1},
        {"the usage", CIPHER_TOOL, {"key"}, std::string(CIPHER_TOOL) + " <key> <encrypt|decrypt> <infile> <outfile>\n",
         COUNT},
        {"a regular output", CIPHER_TOOL, {"key", "d", "sealed", "back"}, "", 0},
        {"cipher_gen to /dev/stdout", CIPHER_GEN, {"key", "-d", "/dev/stdout"},
         "SUMMARY" "Can not create /dev/stdout\n", 1},
    };
    for (const ClosedCase& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir work;
        set_up_work(fixtures, work);
        ASSERT_EQ(symlink("/dev/stdout", work.file("to_stdout").c_str()), 0);
        // Standard error is what the test reads; standard output is closed.
        const test::Started started = test::start(c.program, c.args, work.path(), [] {
            dup2(STDOUT_FILENO, STDERR_FILENO);
            close(STDOUT_FILENO);
        });
        const test::RunResult r = test::finish(started);
        std::string err = c.err;
        if (err.rfind("SUMMARY", 0) == 0)
            err.replace(0, 7, test::run(CIPHER_GEN, {"key"}, work.path()).out);
        EXPECT_EQ(r.out, err);
        EXPECT_EQ(r.status, c.status == COUNT ? static_cast<int>(err.size()) : c.status);
        if (c.status == 0) {
            EXPECT_TRUE(test::read_file(work.file("back")) == fixtures["plain"]);
        }
    }
}

namespace {

// A plaintext of any length made on the fly from a seed, so that neither the
// test nor the disk holds it whole.
class MadeBytes {
public:
    MadeBytes(std::uint64_t seed, std::uint64_t length) : state_(seed), left_(length) {}

    // The next piece, up to 64 KiB; false at the end.
    bool next(Bytes& piece)
    {
        if (left_ == 0)
            return false;
        piece.resize(static_cast<std::size_t>(std::min<std::uint64_t>(left_, 1 << 16)));
        for (unsigned char& b : piece) {
            state_ = state_ * 6364136223846793005u + 1442695040888963407u;
            b = static_cast<unsigned char>(state_ >> 56);
        }
        left_ -= piece.size();
        return true;
    }

private:
    std::uint64_t state_;
    std::uint64_t left_;
};

// Compares the bytes that come with the made ones.
struct MadeCheck {
    MadeBytes made;
    Bytes expected;
    std::size_t at = 0;
    std::uint64_t seen = 0;
    bool same = true;

    void take(const unsigned char* p, std::size_t n)
    {
        for (std::size_t i = 0; i < n; ++i, ++at, ++seen) {
            if (at == expected.size()) {
                at = 0;
                if (!made.next(expected)) {
                    same = false;
                    return;
                }
            }
            same = same && p[i] == expected[at];
        }
    }
};

}  // namespace

// 200 MiB through a pipe each way: the spool keeps the memory at a few MiB
// whatever the input's size, and so does streamed decryption. Memory is the
// peak resident size that the system counted for the run.
TEST(CipherToolCli, LargePipesInBoundedMemory)
{
    if (std::getenv("CIPHER_TEST_WRAPPER"))
        GTEST_SKIP() << "a memory checker's own memory is counted in";
    test::TempDir work;
    test::write_file(work.file("key"), test::read_file(SAMPLE_KEY));
    constexpr std::uint64_t SIZE = 200u << 20;
    constexpr std::uint64_t SEED = 0x5EED;
#if defined(__SANITIZE_ADDRESS__)
    constexpr long BOUND_KIB = 160 << 10;  // the sanitizer's shadow and quarantine come in
#else
    constexpr long BOUND_KIB = 64 << 10;
#endif

    MadeBytes plain(SEED, SIZE);
    test::PipedStreams in;
    in.feed = [&](Bytes& piece) { return plain.next(piece); };
    in.in_child = [&] { setenv("TMPDIR", work.path().c_str(), 1); };
    const test::PipedRun sealed = test::run_piped(CIPHER_TOOL, {"key", "e", "/dev/stdin", "big.bin"}, work.path(), in);
    ASSERT_EQ(sealed.status, 0) << sealed.err << std::string(sealed.out.begin(), sealed.out.end());
    EXPECT_LT(sealed.max_rss_kib, BOUND_KIB) << "encryption from a pipe held the input in memory";
    struct stat st;
    ASSERT_EQ(stat(work.file("big.bin").c_str(), &st), 0);
    EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), SIZE + BS);

    // Back through a pipe to a pipe.
    const int file = open(work.file("big.bin").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(file, 0);
    test::PipedStreams back;
    back.feed = [&](Bytes& piece) {
        piece.resize(1 << 16);
        const ssize_t n = read(file, piece.data(), piece.size());
        piece.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        return n > 0;
    };
    MadeCheck check{MadeBytes(SEED, SIZE), {}};
    back.sink = [&](const unsigned char* p, std::size_t n) { check.take(p, n); };
    const test::PipedRun plain_back = test::run_piped(CIPHER_TOOL, {"key", "d", "/dev/stdin", "/dev/stdout"}, work.path(), back);
    close(file);
    EXPECT_EQ(plain_back.status, 0) << plain_back.err;
    EXPECT_EQ(plain_back.err, "");
    EXPECT_TRUE(check.same) << "the plaintext came back changed";
    EXPECT_EQ(check.seen, SIZE);
    EXPECT_LT(plain_back.max_rss_kib, BOUND_KIB) << "decryption from a pipe held the input in memory";
}

// Files that cipher_tool encrypted from a pipe decrypt with the emitted
// decoder, and what the emitted encoder wrote decrypts through a pipe.
TEST(CipherToolCli, PipedFilesCrossWithTheEmittedPrograms)
{
    if (!test::have_command("cc"))
        GTEST_SKIP() << "no C compiler (cc)";
    Fixtures fixtures;
    add_fixtures(fixtures);
    const std::string dir = fixtures.dir.path();
    ASSERT_EQ(test::run(CIPHER_GEN, {"key", "-e", "enc.c", "-d", "dec.c"}, dir).status, 0);
    const test::RunResult built = test::shell("cd '" + dir + "' && cc -O2 enc.c -o enc && cc -O2 dec.c -o dec");
    ASSERT_EQ(built.status, 0) << built.out;
    for (const char* name : {"empty", "plain", "large"}) {
        SCOPED_TRACE(name);
        test::PipedStreams in;
        in.feed = test::feed_bytes(fixtures[name]);
        const test::PipedRun sealed = test::run_piped(CIPHER_TOOL, {"key", "e", "/dev/stdin", "/dev/stdout"}, dir, in);
        ASSERT_EQ(sealed.status, 0) << sealed.err;
        test::write_file(fixtures.dir.file("piped.bin"), sealed.out);
        const test::RunResult decoded = test::run(fixtures.dir.file("dec"), {"piped.bin", "decoded"}, dir);
        EXPECT_EQ(decoded.status, 0) << decoded.out;
        EXPECT_TRUE(test::read_file(fixtures.dir.file("decoded")) == fixtures[name]);

        const test::RunResult encoded = test::run(fixtures.dir.file("enc"), {name, "encoded"}, dir);
        ASSERT_EQ(encoded.status, 0) << encoded.out;
        const Bytes from_encoder = test::read_file(fixtures.dir.file("encoded"));
        test::PipedStreams back;
        back.feed = test::feed_bytes(from_encoder);
        const test::PipedRun plain = test::run_piped(CIPHER_TOOL, {"key", "d", "/dev/stdin", "/dev/stdout"}, dir, back);
        EXPECT_EQ(plain.status, 0) << plain.err;
        EXPECT_TRUE(plain.out == fixtures[name]);
    }
}

// Standard output opened for reading and writing (1<>file) is not emptied:
// the data overwrites the file from its start and the old bytes after the
// written end stay, as they do after cat.
TEST(CipherToolCli, StandardOutputOpenedForReadingAndWritingKeepsItsTail)
{
    Fixtures fixtures;
    add_fixtures(fixtures);
    test::TempDir work;
    set_up_work(fixtures, work);
    const Bytes longer(fixtures["plain"].size() + 100, 'X');
    test::write_file(work.file("log"), longer);
    const std::string log = work.file("log");
    const test::Started started = test::start(CIPHER_TOOL, {"key", "d", "sealed", "/dev/stdout"}, work.path(), [&] {
        dup2(STDOUT_FILENO, STDERR_FILENO);  // what the test reads
        const int fd = open(log.c_str(), O_RDWR);
        dup2(fd, STDOUT_FILENO);
        close(fd);
    });
    const test::RunResult r = test::finish(started);
    EXPECT_EQ(r.status, 0) << r.out;
    Bytes want = fixtures["plain"];
    want.insert(want.end(), longer.begin() + static_cast<std::ptrdiff_t>(want.size()), longer.end());
    EXPECT_TRUE(test::read_file(log) == want) << "not the plaintext followed by the old tail";
}

// A write past a file-size limit raises SIGXFSZ, and the run ends by that
// signal. A decryption between regular files on several threads ends so when
// the main thread's write meets the limit, and with "Can not write" when a
// worker's does, for the workers take no signals: which one comes first is
// a race. On one decrypting thread the main thread makes every write. The
// existing output stays as it was either way.
TEST(CipherToolCli, AFileSizeLimitEndsTheRunBySignalOrByAFailedWrite)
{
    test::TempDir work;
    std::mt19937 rng(0xF512u);
    test::write_file(work.file("key"), test::read_file(SAMPLE_KEY));
    test::write_file(work.file("plain"), test::random_bytes(rng, 3 << 20));
    ASSERT_EQ(test::run(CIPHER_TOOL, {"key", "e", "plain", "sealed"}, work.path()).status, 0);
    struct LimitCase {
        const char* name;
        std::vector<std::string> args;
        const char* threads;
        bool or_failed_write;  // may also end with "Can not write out" and status 1
    };
    const LimitCase cases[] = {
        {"decryption on one thread", {"key", "d", "sealed", "out"}, "1", false},
        {"decryption on four threads", {"key", "d", "sealed", "out"}, "4", true},
        {"encryption on one thread", {"key", "e", "plain", "out"}, "1", false},
        {"encryption on three threads", {"key", "e", "plain", "out"}, "4", false},
    };
    for (const LimitCase& c : cases) {
        SCOPED_TRACE(c.name);
        test::write_file(work.file("out"), OLD_CONTENTS);
        const test::Started started = test::start(CIPHER_TOOL, c.args, work.path(), [&] {
            std::signal(SIGXFSZ, SIG_DFL);
            const rlimit limit{1 << 20, 1 << 20};
            setrlimit(RLIMIT_FSIZE, &limit);
            setenv("CIPHER_TOOL_THREADS", c.threads, 1);
        });
        const test::RunResult r = test::finish(started);
        if (c.or_failed_write && r.signal == 0) {
            EXPECT_EQ(r.out, "Can not write out\n");
            EXPECT_EQ(r.status, 1);
        } else {
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.signal, SIGXFSZ);
        }
        EXPECT_EQ(test::read_text(work.file("out")), OLD_CONTENTS);
        for (const auto& entry : std::filesystem::directory_iterator(work.path()))
            EXPECT_EQ(entry.path().filename().string().find(".partial-"), std::string::npos) << entry.path();
    }
}

// Ciphertext is never written onto a terminal: encryption refuses such an
// output before it opens the input, let alone reads it (it may be the
// terminal itself), and says to redirect it. Decryption may show its
// plaintext there, and an encryption whose output is redirected runs as ever.
TEST(CipherToolCli, EncryptionOntoATerminalIsRefused)
{
    if (!test::have_command("script"))
        GTEST_SKIP() << "needs script (util-linux) for a pseudo-terminal";
    test::TempDir dir;
    const std::string plain = "a line of plaintext\n";
    test::write_file(dir.file("key"), test::read_file(SAMPLE_KEY));
    test::write_file(dir.file("plain"), plain);
    const test::Bytes sealed = encrypt_with_tool(dir.path(), "key", test::Bytes(plain.begin(), plain.end()));
    test::write_file(dir.file("sealed"), sealed);
    const std::string refused = ": a terminal; redirect the output to a file or a pipe\n";
    struct Case {
        const char* name;
        std::string args;  // after the program, in the shell of the terminal
        int status;
        std::string shown;  // what the terminal shows, line feeds for its line ends
    };
    const Case cases[] = {
        {"standard output", "key e plain /dev/stdout", 1, "Can not encrypt to /dev/stdout" + refused},
        {"a descriptor", "key encrypt plain /dev/fd/1", 1, "Can not encrypt to /dev/fd/1" + refused},
        {"the terminal by its name", "key E plain /dev/tty", 1, "Can not encrypt to /dev/tty" + refused},
        {"before the input is opened", "key e missing /dev/stdout", 1, "Can not encrypt to /dev/stdout" + refused},
        // Reading the terminal would wait for a line that never comes: the
        // timeout only keeps a fault from hanging the test.
        {"before the terminal is read", "key e /dev/stdin /dev/stdout", 1, "Can not encrypt to /dev/stdout" + refused},
        {"after the key's message", "nokey e plain /dev/stdout", 19, "Can not open nokey\n"},
        {"decryption shows the plaintext", "key d sealed /dev/stdout", 0, plain},
        {"output redirected to a file", "key e plain /dev/stdout > redirected", 0, ""},
        {"output redirected to a pipe", "key e plain /dev/stdout | cat > piped", 0, ""},
        {"output a file", "key e plain named", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const test::RunResult r = test::on_terminal("cd '" + dir.path() + "' && timeout --foreground 120 '" +
                                                        CIPHER_TOOL + "' " + c.args,
                                                    dir.file("typescript"));
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(replace_all(r.out, "\r\n", "\n"), c.shown);
    }
    for (const char* name : {"redirected", "piped", "named"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(test::read_file(dir.file(name)).size(), sealed.size());
        EXPECT_TRUE(decrypt_with_tool(dir.path(), "key", name) == test::Bytes(plain.begin(), plain.end()));
    }
}
