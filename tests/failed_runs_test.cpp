// Runs of cipher_tool and cipher_gen that fail or are interrupted after the
// output is opened, as real processes on real files: the existing output keeps
// its bytes and the folder holds nothing new. Also where the data of a run
// that succeeds goes: through symbolic links, under concurrent runs, onto
// devices, with the replaced file's mode, owner and group.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/block_transform.h"
#include "tests/support/test_support.h"

namespace {

using test::Bytes;

const std::string OLD_CONTENTS = "old contents, which no failed run may touch";
constexpr const char* TEMP_PREFIX = "out.partial-";
constexpr off_t MiB = off_t{1} << 20;

std::set<std::string> names_in(const std::string& folder)
{
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

// The size of the file in the folder whose name begins with prefix, -1 while
// there is none; its mode through `mode`.
off_t size_of_prefixed(const std::string& folder, const std::string& prefix, mode_t& mode)
{
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.path().filename().string().rfind(prefix, 0) != 0)
            continue;
        struct stat st;
        if (stat(entry.path().c_str(), &st) == 0) {
            mode = st.st_mode & 07777;
            return st.st_size;
        }
    }
    return -1;
}

// The read position of the file that the process has open under `path`, -1
// when it has none open.
long long read_position(int pid, const std::string& path)
{
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(fds, error)) {
        std::error_code ignored;
        if (std::filesystem::read_symlink(entry.path(), ignored) != path)
            continue;
        std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" + entry.path().filename().string());
        std::string field;
        long long pos;
        if (info >> field >> pos && field == "pos:")
            return pos;
    }
    return -1;
}

// What a terminal's other side has been sent so far.
std::string drained(int terminal)
{
    std::string text;
    char buf[4096];
    pollfd ready{terminal, POLLIN, 0};
    while (poll(&ready, 1, 0) == 1 && (ready.revents & POLLIN) != 0) {
        const ssize_t got = read(terminal, buf, sizeof buf);
        if (got <= 0)
            break;
        text.append(buf, static_cast<std::size_t>(got));
    }
    return text;
}

bool still_running(int pid)
{
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

void make_sparse(const std::string& path, const Bytes& start, off_t length)
{
    test::write_file(path, start);
    if (truncate(path.c_str(), length) != 0)
        throw std::runtime_error("cannot make the sparse file " + path);
}

// An encrypted file of a plaintext of n bytes (a multiple of the block size)
// that costs no disk: the header block names n, the data blocks are holes.
void make_sparse_sealed(const std::string& path, const CipherDesc& desc, off_t n)
{
    const std::size_t bs = 4 * static_cast<std::size_t>(desc.words);
    std::vector<std::uint32_t> H(static_cast<std::size_t>(desc.words), 0x600DF00Du);
    H.back() = static_cast<std::uint32_t>(n);
    E(desc, H.data());
    Bytes header(bs);
    for (std::size_t i = 0; i < bs; ++i)
        header[i] = static_cast<unsigned char>(H[i / 4] >> (8 * (i % 4)));
    make_sparse(path, header, static_cast<off_t>(bs) + n);
}

enum class Disturb {
    NONE,
    SIGNAL,           // `value` is sent once the temporary output holds a few megabytes
    FILE_LIMIT,       // RLIMIT_FSIZE of `value` bytes, SIGXFSZ ignored
    KEY_SHRINKS,      // the key "bigkey" is cut once the first megabyte has been read
    INPUT_SHRINKS,    // the input (the third argument) is cut to a MiB once the temporary output holds a few
    STDOUT_TO_FULL,   // standard output is /dev/full
};

struct FailCase {
    std::string name;
    const char* program;
    std::vector<std::string> args;  // run in the work folder; "out" holds OLD_CONTENTS
    Disturb how;
    int value;
    std::string printed;  // "SUMMARY" stands for cipher_gen's summary line
    int status;           // -1: ended by the signal `value`
    bool leaves_temp = false;  // the temporary output stays behind, under its own name
};

}  // namespace

TEST(FailedRuns, LeaveTheExistingOutputAndNothingElse)
{
    test::TempDir fixtures;
    const Bytes key = test::read_file(SAMPLE_KEY);
    const CipherPtr desc = test::derive(key);
    test::write_file(fixtures.file("key"), key);
    const std::string summary = test::run(CIPHER_GEN, {fixtures.file("key")}).out;
    ASSERT_EQ(summary.rfind("blocksize = ", 0), 0u) << summary;
    const off_t large = 3 * (off_t{1} << 30);  // fits the size word; a run over it takes seconds

    const FailCase cases[] = {
        {"encryption, SIGINT", CIPHER_TOOL, {"key", "e", "large_plain", "out"}, Disturb::SIGNAL, SIGINT, "", -1},
        {"encryption, SIGTERM", CIPHER_TOOL, {"key", "e", "large_plain", "out"}, Disturb::SIGNAL, SIGTERM, "", -1},
        {"encryption, SIGHUP", CIPHER_TOOL, {"key", "e", "large_plain", "out"}, Disturb::SIGNAL, SIGHUP, "", -1},
        {"encryption, SIGPIPE", CIPHER_TOOL, {"key", "e", "large_plain", "out"}, Disturb::SIGNAL, SIGPIPE, "", -1},
        {"decryption, SIGINT", CIPHER_TOOL, {"key", "d", "large_sealed", "out"}, Disturb::SIGNAL, SIGINT, "", -1},
        {"decryption, SIGTERM", CIPHER_TOOL, {"key", "d", "large_sealed", "out"}, Disturb::SIGNAL, SIGTERM, "", -1},
        {"decryption, SIGHUP", CIPHER_TOOL, {"key", "d", "large_sealed", "out"}, Disturb::SIGNAL, SIGHUP, "", -1},
        // Nothing can clean up after SIGKILL: what stays has a name of its own.
        {"decryption, SIGKILL", CIPHER_TOOL, {"key", "d", "large_sealed", "out"}, Disturb::SIGNAL, SIGKILL, "", -1,
         true},

        {"encryption, file size limit", CIPHER_TOOL, {"key", "e", "mid_plain", "out"}, Disturb::FILE_LIMIT,
         static_cast<int>(MiB), "Can not write out\n", 1},
        {"decryption, file size limit", CIPHER_TOOL, {"key", "d", "mid_sealed", "out"}, Disturb::FILE_LIMIT,
         static_cast<int>(MiB), "Can not write out\n", 1},
        {"generator, file size limit", CIPHER_GEN, {"key", "-e", "out"}, Disturb::FILE_LIMIT, 1000,
         "SUMMARY" "Can not write out\n", 1},

        // Inputs whose length is not their content.
        {"encryption, input cut while read", CIPHER_TOOL, {"key", "e", "large_plain", "out"}, Disturb::INPUT_SHRINKS,
         0, "Can not read large_plain\n", 1},
        {"decryption, input cut while read", CIPHER_TOOL, {"key", "d", "large_sealed", "out"}, Disturb::INPUT_SHRINKS,
         0, "Can not read large_sealed\n", 1},
        {"input measured empty but holding data", CIPHER_TOOL, {"key", "e", "/proc/self/status", "out"},
         Disturb::NONE, 0, "Can not read /proc/self/status\n", 1},
        {"key cut while read, cipher_tool", CIPHER_TOOL, {"bigkey", "e", "mid_plain", "out"}, Disturb::KEY_SHRINKS,
         0, "Can not read bigkey\n", 1},
        {"key cut while read, cipher_gen", CIPHER_GEN, {"bigkey", "-e", "out"}, Disturb::KEY_SHRINKS, 0,
         "Can not read bigkey\n", 1},

        {"summary line cannot be written", CIPHER_GEN, {"key"}, Disturb::STDOUT_TO_FULL, 0, "", 1},
    };

    for (const FailCase& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir work;
        test::write_file(work.file("key"), key);
        test::write_file(work.file("out"), OLD_CONTENTS);
        make_sparse(work.file("large_plain"), {}, large);
        make_sparse_sealed(work.file("large_sealed"), *desc, large);
        make_sparse(work.file("mid_plain"), {}, 3 * MiB);
        make_sparse_sealed(work.file("mid_sealed"), *desc, 3 * MiB);
        make_sparse(work.file("bigkey"), {}, off_t{64} << 30);
        const std::set<std::string> before = names_in(work.path());

        // Standard error of an interrupted run is a terminal, where its
        // progress line shows.
        int terminal = c.how == Disturb::SIGNAL ? posix_openpt(O_RDWR | O_NOCTTY) : -1;
        if (terminal >= 0 && (grantpt(terminal) != 0 || unlockpt(terminal) != 0)) {
            close(terminal);
            terminal = -1;
        }
        const std::string terminal_name = terminal >= 0 ? ptsname(terminal) : "";
        const std::function<void()> in_child = [&] {
            if (terminal >= 0) {
                const int side = open(terminal_name.c_str(), O_RDWR | O_NOCTTY);
                dup2(side, 2);
            }
            // The run must meet the signal as a user's shell would hand it
            // on, even when the tests themselves were started with it
            // ignored (under nohup): an ignored signal stays ignored.
            if (c.how == Disturb::SIGNAL)
                std::signal(c.value, SIG_DFL);
            if (c.how == Disturb::FILE_LIMIT) {
                std::signal(SIGXFSZ, SIG_IGN);
                const rlimit limit{static_cast<rlim_t>(c.value), static_cast<rlim_t>(c.value)};
                setrlimit(RLIMIT_FSIZE, &limit);
            }
            if (c.how == Disturb::STDOUT_TO_FULL) {
                const int full = open("/dev/full", O_WRONLY);
                dup2(full, 1);
            }
        };
        const test::Started started = test::start(c.program, c.args, work.path(), in_child);
        mode_t temp_mode = 0;
        if (c.how == Disturb::SIGNAL) {
            // The temporary output grows; the signal comes after its first
            // megabytes, long before the run could end.
            while (size_of_prefixed(work.path(), TEMP_PREFIX, temp_mode) < 4 * MiB && still_running(started.pid))
                usleep(1000);
            EXPECT_TRUE(still_running(started.pid)) << "the run ended before it could be interrupted";
            kill(started.pid, c.value);
        }
        if (c.how == Disturb::INPUT_SHRINKS) {
            while (size_of_prefixed(work.path(), TEMP_PREFIX, temp_mode) < 4 * MiB && still_running(started.pid))
                usleep(1000);
            EXPECT_TRUE(still_running(started.pid)) << "the input was read before it could be cut";
            EXPECT_EQ(truncate(work.file(c.args[2]).c_str(), MiB), 0);
        }
        if (c.how == Disturb::KEY_SHRINKS) {
            while (read_position(started.pid, work.file("bigkey")) < MiB && still_running(started.pid))
                usleep(1000);
            EXPECT_TRUE(still_running(started.pid)) << "the key was read before it could be cut";
            EXPECT_EQ(truncate(work.file("bigkey").c_str(), MiB), 0);
        }
        const test::RunResult r = test::finish(started);

        std::string want = c.printed;
        if (want.rfind("SUMMARY", 0) == 0)
            want.replace(0, 7, summary);
        EXPECT_EQ(r.out, want);
        if (c.status == -1) {
            EXPECT_EQ(r.signal, c.value) << "not ended by the signal";
            EXPECT_EQ(temp_mode, 0600u) << "the unfinished output is not private to its owner";
            const std::string line = terminal >= 0 ? drained(terminal) : "";
            if (terminal >= 0) {
                close(terminal);
                EXPECT_NE(line.find('%'), std::string::npos) << "no progress line was shown";
            }
            if (terminal >= 0 && !c.leaves_temp) {
                // After the last carriage return but one only blanks.
                const std::size_t last = line.find_last_of('\r');
                const std::size_t erase = last == std::string::npos || last == 0 ? std::string::npos
                                                                                 : line.find_last_of('\r', last - 1);
                EXPECT_EQ(last, line.size() - 1) << "the progress line was not erased";
                EXPECT_TRUE(erase != std::string::npos &&
                            line.find_first_not_of(' ', erase + 1) == last)
                    << "the progress line was not erased";
            }
        } else {
            EXPECT_EQ(r.signal, 0);
            EXPECT_EQ(r.status, c.status);
        }
        EXPECT_EQ(test::read_text(work.file("out")), OLD_CONTENTS) << "the existing output was touched";
        EXPECT_TRUE(test::read_file(work.file("key")) == key) << "the key changed";
        std::set<std::string> after = names_in(work.path());
        if (c.leaves_temp) {
            const auto temp = std::find_if(after.begin(), after.end(),
                                           [](const std::string& name) { return name.rfind(TEMP_PREFIX, 0) == 0; });
            ASSERT_NE(temp, after.end()) << "no temporary output";
            EXPECT_EQ(temp->size(), std::string(TEMP_PREFIX).size() + 6) << *temp;
            after.erase(temp);
        }
        EXPECT_EQ(after, before) << "the run left a file behind";
    }
}

// Two runs on one output at once: the last rename wins, and the output is one
// whole encryption.
TEST(FailedRuns, ConcurrentRunsOnOneOutputGiveOneWholeFile)
{
    test::TempDir dir;
    test::write_file(dir.file("key"), test::read_file(SAMPLE_KEY));
    std::mt19937 rng(0xC0C0u);
    const Bytes first = test::random_bytes(rng, 3 << 20), second = test::random_bytes(rng, (3 << 20) + 7);
    test::write_file(dir.file("first"), first);
    test::write_file(dir.file("second"), second);
    test::write_file(dir.file("out"), OLD_CONTENTS);
    const std::set<std::string> before = names_in(dir.path());

    const test::Started a = test::start(CIPHER_TOOL, {"key", "e", "first", "out"}, dir.path());
    const test::Started b = test::start(CIPHER_TOOL, {"key", "e", "second", "out"}, dir.path());
    const test::RunResult ra = test::finish(a), rb = test::finish(b);
    EXPECT_EQ(ra.status, 0) << ra.out;
    EXPECT_EQ(rb.status, 0) << rb.out;
    EXPECT_EQ(names_in(dir.path()), before) << "a run left a file behind";

    const test::RunResult back = test::run(CIPHER_TOOL, {"key", "d", "out", "back"}, dir.path());
    ASSERT_EQ(back.status, 0) << back.out;
    const Bytes got = test::read_file(dir.file("back"));
    EXPECT_TRUE(got == first || got == second) << "the output is neither input";
}

// Where the data of a run that succeeds goes.
TEST(FailedRuns, LinksDevicesAndTheReplacedFilesAttributes)
{
    test::TempDir dir;
    test::write_file(dir.file("key"), test::read_file(SAMPLE_KEY));
    const std::string plain = "a plaintext of some bytes";
    test::write_file(dir.file("plain"), plain);
    test::write_file(dir.file("back"), std::string());
    ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0700), 0);
    test::write_file(dir.file("sub/target"), OLD_CONTENTS);
    ASSERT_EQ(symlink("sub/target", dir.file("link").c_str()), 0);
    ASSERT_EQ(symlink("link", dir.file("link_to_link").c_str()), 0);
    ASSERT_EQ(symlink("sub/new", dir.file("dangling").c_str()), 0);
    test::write_file(dir.file("owned"), OLD_CONTENTS);
    ASSERT_EQ(chmod(dir.file("owned").c_str(), 0640), 0);
    ASSERT_EQ(link(dir.file("owned").c_str(), dir.file("twin").c_str()), 0);
    const bool root = geteuid() == 0;
    if (root) {
        ASSERT_EQ(chown(dir.file("owned").c_str(), 4242, 4343), 0);
    }

    const auto decrypts_to_plain = [&](const std::string& sealed) {
        const test::RunResult r = test::run(CIPHER_TOOL, {"key", "d", sealed, "back"}, dir.path());
        return r.status == 0 && test::read_text(dir.file("back")) == plain;
    };
    const auto is_link = [&](const std::string& name) {
        struct stat st;
        return lstat(dir.file(name).c_str(), &st) == 0 && S_ISLNK(st.st_mode);
    };

    // A symbolic link stays a link, through a chain and when its target is new.
    for (const char* name : {"link", "link_to_link", "dangling"}) {
        SCOPED_TRACE(name);
        const std::set<std::string> before = names_in(dir.path()), before_sub = names_in(dir.file("sub"));
        ASSERT_EQ(test::run(CIPHER_TOOL, {"key", "e", "plain", name}, dir.path()).status, 0);
        EXPECT_TRUE(is_link(name)) << "the link was replaced by a file";
        EXPECT_TRUE(decrypts_to_plain(name));
        EXPECT_EQ(names_in(dir.path()), before);
        std::set<std::string> want_sub = before_sub;
        want_sub.insert(std::string(name) == "dangling" ? "new" : "target");
        EXPECT_EQ(names_in(dir.file("sub")), want_sub) << "only the link's target is written";
    }

    // The replaced file's mode, and its owner and group where the process may
    // set them; a hard link of it keeps naming the old file.
    ASSERT_EQ(test::run(CIPHER_TOOL, {"key", "e", "plain", "owned"}, dir.path()).status, 0);
    EXPECT_TRUE(decrypts_to_plain("owned"));
    EXPECT_EQ(test::read_text(dir.file("twin")), OLD_CONTENTS);
    struct stat st;
    ASSERT_EQ(stat(dir.file("owned").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    if (root) {
        EXPECT_EQ(st.st_uid, 4242u);
        EXPECT_EQ(st.st_gid, 4343u);
    }

    // The temporary file of an output whose name is as long as a folder
    // entry allows takes a shorter name.
    const std::string long_name(NAME_MAX, 'n');
    test::write_file(dir.file(long_name), OLD_CONTENTS);
    const std::set<std::string> before_long = names_in(dir.path());
    EXPECT_EQ(test::run(CIPHER_TOOL, {"key", "e", "plain", long_name}, dir.path()).status, 0);
    EXPECT_TRUE(decrypts_to_plain(long_name));
    EXPECT_EQ(names_in(dir.path()), before_long);

    // A file that could not be written in place is not replaced either
    // (a privileged process may write any file).
    test::write_file(dir.file("read_only"), OLD_CONTENTS);
    ASSERT_EQ(chmod(dir.file("read_only").c_str(), 0444), 0);
    const test::RunResult refused = test::run(CIPHER_TOOL, {"key", "e", "plain", "read_only"}, dir.path());
    if (root) {
        EXPECT_EQ(refused.status, 0);
        EXPECT_TRUE(decrypts_to_plain("read_only"));
    } else {
        EXPECT_EQ(refused.out, "Can not create read_only\n");
        EXPECT_EQ(test::read_text(dir.file("read_only")), OLD_CONTENTS);
    }

    // Devices are written in place, never replaced.
    struct stat null_before, null_after;
    ASSERT_EQ(stat("/dev/null", &null_before), 0);
    EXPECT_EQ(test::run(CIPHER_TOOL, {"key", "e", "plain", "/dev/null"}, dir.path()).status, 0);
    EXPECT_EQ(test::run(CIPHER_GEN, {"key", "-e", "/dev/null"}, dir.path()).status, 0);
    const test::RunResult full = test::run(CIPHER_TOOL, {"key", "e", "plain", "/dev/full"}, dir.path());
    EXPECT_EQ(full.out, "Can not write /dev/full\n");
    EXPECT_EQ(full.status, 1);
    ASSERT_EQ(stat("/dev/null", &null_after), 0);
    EXPECT_TRUE(S_ISCHR(null_after.st_mode));
    EXPECT_EQ(null_after.st_ino, null_before.st_ino);
    EXPECT_EQ(null_after.st_rdev, null_before.st_rdev);
}
