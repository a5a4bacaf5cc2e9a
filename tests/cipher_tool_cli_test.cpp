// cipher_tool's command line, run as a real program: every message and exit
// status, and files that are never lost.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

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
    f.add("large", test::random_bytes(rng, 200000));  // more than one chunk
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
        {"more arguments are ignored", {"key", "e", "plain", "out", "more", "words"}, "", 0, Expect::SEALED,
         "plain"},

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

        // Inputs without a length, and too long a plaintext.
        {"FIFO to encrypt", {"key", "e", "fifo", "out"}, "Can not read fifo\n", 1, Expect::ABSENT},
        {"FIFO to decrypt", {"key", "d", "fifo", "old"}, "Can not read fifo\n", 1, Expect::OLD},
        {"directory", {"key", "e", "folder", "out"}, "Can not read folder\n", 1, Expect::ABSENT},
        {"character device", {"key", "e", "/dev/zero", "out"}, "Can not read /dev/zero\n", 1, Expect::ABSENT},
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
        if (c.expect == Expect::UNCHECKED)
            continue;
        const std::string out_path = work.file(args.at(3));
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
