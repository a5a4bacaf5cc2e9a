// Runs of cipher_tool and cipher_gen that fail or are interrupted after the
// output is opened, as real processes on real files: the existing output keeps
// its bytes and the folder holds nothing new. Also where the data of a run
// that succeeds goes: through symbolic links, under concurrent runs, onto
// devices, with the replaced file's mode, owner and group.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/block_transform.h"
#include "tests/support/other_user.h"
#include "tests/support/test_support.h"

namespace {

using test::Bytes;

const std::string OLD_CONTENTS = "old contents, which no failed run may touch";
constexpr const char* TEMP_PREFIX = "out.partial-";
constexpr off_t MiB = off_t{1} << 20;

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

    std::vector<FailCase> cases = {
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
    // Every signal whose default action ends the process and that can be
    // caught: those that users and the system send, the limits, and the
    // crash signals.
    const std::pair<const char*, int> ending[] = {
        {"SIGHUP", SIGHUP},   {"SIGINT", SIGINT},       {"SIGQUIT", SIGQUIT},   {"SIGTERM", SIGTERM},
        {"SIGPIPE", SIGPIPE}, {"SIGALRM", SIGALRM},     {"SIGUSR1", SIGUSR1},   {"SIGUSR2", SIGUSR2},
        {"SIGXCPU", SIGXCPU}, {"SIGXFSZ", SIGXFSZ},     {"SIGVTALRM", SIGVTALRM}, {"SIGPROF", SIGPROF},
        {"SIGPOLL", SIGPOLL}, {"SIGPWR", SIGPWR},       {"SIGSTKFLT", SIGSTKFLT}, {"SIGRTMIN", SIGRTMIN},
        {"SIGRTMAX", SIGRTMAX}, {"SIGBUS", SIGBUS},     {"SIGSEGV", SIGSEGV},   {"SIGFPE", SIGFPE},
        {"SIGILL", SIGILL},   {"SIGABRT", SIGABRT},     {"SIGSYS", SIGSYS},     {"SIGTRAP", SIGTRAP},
    };
    // A memory checker keeps some signals for itself, and takes a crash
    // signal sent from outside for a fault of its own.
    const std::set<int> checkers_own = {SIGSTKFLT, SIGRTMAX, SIGBUS, SIGSEGV, SIGFPE, SIGILL, SIGSYS, SIGTRAP};
    const bool checked = std::getenv("CIPHER_TEST_WRAPPER") != nullptr;
    for (const auto& [name, sig] : ending) {
        if (checked && checkers_own.count(sig) != 0)
            continue;
        cases.push_back({std::string("encryption, ") + name, CIPHER_TOOL, {"key", "e", "large_plain", "out"},
                         Disturb::SIGNAL, sig, "", -1});
        cases.push_back({std::string("decryption, ") + name, CIPHER_TOOL, {"key", "d", "large_sealed", "out"},
                         Disturb::SIGNAL, sig, "", -1});
    }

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
        const std::set<std::string> before = test::names_in(work.path());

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
            if (c.how == Disturb::SIGNAL) {
                std::signal(c.value, SIG_DFL);
                // A crash signal dumps no core into the work folder.
                const rlimit no_core{0, 0};
                setrlimit(RLIMIT_CORE, &no_core);
            }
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
        std::set<std::string> after = test::names_in(work.path());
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
    const std::set<std::string> before = test::names_in(dir.path());

    const test::Started a = test::start(CIPHER_TOOL, {"key", "e", "first", "out"}, dir.path());
    const test::Started b = test::start(CIPHER_TOOL, {"key", "e", "second", "out"}, dir.path());
    const test::RunResult ra = test::finish(a), rb = test::finish(b);
    EXPECT_EQ(ra.status, 0) << ra.out;
    EXPECT_EQ(rb.status, 0) << rb.out;
    EXPECT_EQ(test::names_in(dir.path()), before) << "a run left a file behind";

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
        const std::set<std::string> before = test::names_in(dir.path()), before_sub = test::names_in(dir.file("sub"));
        ASSERT_EQ(test::run(CIPHER_TOOL, {"key", "e", "plain", name}, dir.path()).status, 0);
        EXPECT_TRUE(is_link(name)) << "the link was replaced by a file";
        EXPECT_TRUE(decrypts_to_plain(name));
        EXPECT_EQ(test::names_in(dir.path()), before);
        std::set<std::string> want_sub = before_sub;
        want_sub.insert(std::string(name) == "dangling" ? "new" : "target");
        EXPECT_EQ(test::names_in(dir.file("sub")), want_sub) << "only the link's target is written";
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
    const std::set<std::string> before_long = test::names_in(dir.path());
    EXPECT_EQ(test::run(CIPHER_TOOL, {"key", "e", "plain", long_name}, dir.path()).status, 0);
    EXPECT_TRUE(decrypts_to_plain(long_name));
    EXPECT_EQ(test::names_in(dir.path()), before_long);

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

namespace {

// A library that the runs load first (LD_PRELOAD), to meet the programs at
// an exact point without any waiting:
// - CIPHER_SWAP_OUTPUT=<name>, CIPHER_SWAP_TO=<file>: just before <name> is
//   first opened for writing, <name> is made a hard link of <file>, as a
//   second process could do between a check and the open;
// - CIPHER_LOCK_FOLDER=<folder>: just before the first rename, the folder
//   is made read-only;
// - CIPHER_SIGNAL_AT_TEMP=<signal>: the process sends itself the signal the
//   moment its first temporary file exists.
constexpr const char* HOOK_SOURCE = R"(
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static int swapped, locked;

/* The swap comes just before the output's name is last looked up: an open
   of the name that is no plain read (the output is looked at as itself,
   then opened for writing). */
static void swap(const char* path, int flags)
{
    const char* name = getenv("CIPHER_SWAP_OUTPUT");
    const char* to = getenv("CIPHER_SWAP_TO");
    if (swapped || !name || !to || strcmp(path, name) != 0 ||
        ((flags & O_ACCMODE) == O_RDONLY && (flags & O_PATH) == 0))
        return;
    swapped = 1;
    unlink(name);
    link(to, name);
}

/* The temporary output is made: a signal may come at once. */
static void made(const char* path, int fd)
{
    static int raised;
    const char* sig = getenv("CIPHER_SIGNAL_AT_TEMP");
    if (fd >= 0 && sig && !raised && strstr(path, ".partial-")) {
        raised = 1;
        kill(getpid(), atoi(sig));
    }
}

/* The folder is made read-only just before the temporary file is renamed. */
static void lock(void)
{
    const char* folder = getenv("CIPHER_LOCK_FOLDER");
    if (folder && !locked) {
        locked = 1;
        chmod(folder, 0555);
    }
}

#define OPEN(fn)                                                                \
    int fn(const char* path, int flags, ...)                                    \
    {                                                                           \
        static int (*real)(const char*, int, ...);                              \
        va_list ap;                                                             \
        va_start(ap, flags);                                                    \
        mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? va_arg(ap, mode_t) : 0; \
        va_end(ap);                                                             \
        if (!real)                                                              \
            real = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, #fn);       \
        swap(path, flags);                                                      \
        const int fd = real(path, flags, mode);                                 \
        made(path, fd);                                                         \
        return fd;                                                              \
    }
OPEN(open)
OPEN(open64)

#define OPENAT(fn)                                                              \
    int fn(int folder, const char* path, int flags, ...)                        \
    {                                                                           \
        static int (*real)(int, const char*, int, ...);                         \
        va_list ap;                                                             \
        va_start(ap, flags);                                                    \
        mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? va_arg(ap, mode_t) : 0; \
        va_end(ap);                                                             \
        if (!real)                                                              \
            real = (int (*)(int, const char*, int, ...))dlsym(RTLD_NEXT, #fn);  \
        swap(path, flags);                                                      \
        const int fd = real(folder, path, flags, mode);                         \
        made(path, fd);                                                         \
        return fd;                                                              \
    }
OPENAT(openat)
OPENAT(openat64)

int rename(const char* from, const char* to)
{
    static int (*real)(const char*, const char*);
    if (!real)
        real = (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "rename");
    lock();
    return real(from, to);
}

int renameat(int from_folder, const char* from, int to_folder, const char* to)
{
    static int (*real)(int, const char*, int, const char*);
    if (!real)
        real = (int (*)(int, const char*, int, const char*))dlsym(RTLD_NEXT, "renameat");
    lock();
    return real(from_folder, from, to_folder, to);
}
)";

// The runs of these tests load the hook, which each test builds first (in a
// folder that every user may read, for the runs as another user).
class HookedRuns : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!test::have_command("cc"))
            GTEST_SKIP() << "no C compiler (cc) to build the hook";
        test::write_file(tools.file("hook.c"), std::string(HOOK_SOURCE));
        hook = tools.file("hook.so");
        const test::RunResult cc = test::shell("cc -shared -fPIC -O2 -o '" + hook + "' '" + tools.file("hook.c") + "' -ldl");
        ASSERT_EQ(cc.status, 0) << "the hook does not build: " << cc.out;
        ASSERT_EQ(chmod(tools.path().c_str(), 0755), 0);
    }

    test::TempDir tools;
    std::string hook;
};

// The environment of a run that loads the hook.
void load_hook(const std::string& hook)
{
    setenv("LD_PRELOAD", hook.c_str(), 1);
    // A sanitized program wants its runtime first; the hook only wraps calls.
    setenv("ASAN_OPTIONS", "verify_asan_link_order=0", 1);
}

}  // namespace

// The output's name is changed to name the input or the key between the
// check and the open: the file is opened without being emptied, found to be
// the input or the key, and left as it was.
TEST_F(HookedRuns, AnOutputSwappedToTheInputJustBeforeTheOpen)
{
    const Bytes key = test::read_file(SAMPLE_KEY);
    const std::string plain = "a plaintext that must survive";

    struct SwapCase {
        const char* name;
        const char* program;
        std::vector<std::string> args;
        const char* output;   // a symbolic link to /dev/null until the swap
        const char* swap_to;
        std::string printed;  // "SUMMARY" stands for cipher_gen's summary line
        int status;
    };
    const SwapCase cases[] = {
        {"encryption, output swapped to the input", CIPHER_TOOL, {"key", "e", "plain", "out"}, "out", "plain",
         "Can not create out: same file as plain\n", 1},
        {"decryption, output swapped to the input", CIPHER_TOOL, {"key", "d", "sealed", "out"}, "out", "sealed",
         "Can not create out: same file as sealed\n", 1},
        {"encryption, output swapped to the key", CIPHER_TOOL, {"key", "e", "plain", "out"}, "out", "key",
         "Can not create out: same file as key\n", 1},
        {"generator, output swapped to the key", CIPHER_GEN, {"key", "-e", "out"}, "out", "key",
         "SUMMARY" "Can not create out: same file as key\n", 1},
        // Swapped to another file: that one is replaced, not written in place.
        {"encryption, output swapped to a third file", CIPHER_TOOL, {"key", "e", "plain", "out"}, "out", "third", "",
         0},
    };
    for (const SwapCase& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir work;
        test::write_file(work.file("key"), key);
        test::write_file(work.file("plain"), plain);
        test::write_file(work.file("third"), OLD_CONTENTS);
        ASSERT_EQ(test::run(CIPHER_TOOL, {"key", "e", "plain", "sealed"}, work.path()).status, 0);
        const Bytes sealed = test::read_file(work.file("sealed"));
        const std::string summary = test::run(CIPHER_GEN, {"key"}, work.path()).out;
        ASSERT_EQ(symlink("/dev/null", work.file(c.output).c_str()), 0);

        const test::Started started = test::start(c.program, c.args, work.path(), [&] {
            load_hook(hook);
            setenv("CIPHER_SWAP_OUTPUT", c.output, 1);
            setenv("CIPHER_SWAP_TO", c.swap_to, 1);
        });
        const test::RunResult r = test::finish(started);
        std::string want = c.printed;
        if (want.rfind("SUMMARY", 0) == 0)
            want.replace(0, 7, summary);
        EXPECT_EQ(r.out, want);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(test::read_text(work.file("plain")), plain) << "the input was touched";
        EXPECT_TRUE(test::read_file(work.file("sealed")) == sealed) << "the input was touched";
        EXPECT_TRUE(test::read_file(work.file("key")) == key) << "the key was touched";
        EXPECT_EQ(test::read_text(work.file("third")), OLD_CONTENTS) << "the third file was written in place";
        if (c.status == 0) {
            const test::RunResult back = test::run(CIPHER_TOOL, {"key", "d", c.output, "back"}, work.path());
            EXPECT_EQ(back.status, 0);
            EXPECT_EQ(test::read_text(work.file("back")), plain);
        }
        for (const std::string& name : test::names_in(work.path()))
            EXPECT_EQ(name.find(".partial-"), std::string::npos) << name << " left behind";
    }
}

// A signal that comes the moment the temporary file exists, before the
// program has gone on by one instruction, still removes it: the file is
// made and recorded for the signal's cleanup with every signal held.
TEST_F(HookedRuns, ASignalAsTheTemporaryFileIsMadeLeavesNothing)
{
    struct SignalCase {
        const char* name;
        const char* program;
        std::vector<std::string> args;
    };
    const SignalCase cases[] = {
        {"encryption", CIPHER_TOOL, {"key", "e", "plain", "out"}},
        {"generator", CIPHER_GEN, {"key", "-e", "out"}},
        {"new key", CIPHER_KEY, {"new", "fresh"}},
    };
    for (const SignalCase& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir work;
        test::write_file(work.file("key"), test::read_file(SAMPLE_KEY));
        test::write_file(work.file("plain"), std::string("a plaintext"));
        test::write_file(work.file("out"), OLD_CONTENTS);
        const std::set<std::string> before = test::names_in(work.path());
        const test::Started started = test::start(c.program, c.args, work.path(), [&] {
            signal(SIGTERM, SIG_DFL);
            load_hook(hook);
            setenv("CIPHER_SIGNAL_AT_TEMP", std::to_string(SIGTERM).c_str(), 1);
        });
        const test::RunResult r = test::finish(started);
        EXPECT_EQ(r.signal, SIGTERM) << r.out;
        EXPECT_EQ(test::names_in(work.path()), before);
        EXPECT_EQ(test::read_text(work.file("out")), OLD_CONTENTS);
    }
}

// A FIFO without a reader: the run waits for one, as `cat > fifo` does, and
// the reader gets the whole output.
TEST(FailedRuns, AFifoOutputWaitsForItsReader)
{
    test::TempDir dir;
    test::write_file(dir.file("key"), test::read_file(SAMPLE_KEY));
    const std::string plain = "a small output that must not vanish";
    test::write_file(dir.file("plain"), plain);
    ASSERT_EQ(test::run(CIPHER_TOOL, {"key", "e", "plain", "sealed"}, dir.path()).status, 0);
    ASSERT_EQ(test::run(CIPHER_GEN, {"key", "-g", "graph.ps"}, dir.path()).status, 0);

    struct FifoCase {
        const char* name;
        const char* program;
        std::vector<std::string> args;
        std::string expected;  // the file whose bytes the reader must get
    };
    const FifoCase cases[] = {
        {"decryption", CIPHER_TOOL, {"key", "d", "sealed", "fifo"}, "plain"},
        {"encryption, read back", CIPHER_TOOL, {"key", "e", "plain", "fifo"}, ""},
        {"generator", CIPHER_GEN, {"key", "-g", "fifo"}, "graph.ps"},
    };
    for (const FifoCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::remove(dir.file("fifo").c_str());
        ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
        const test::Started started = test::start(c.program, c.args, dir.path());
        // The reader comes only once the run waits in its open of the FIFO
        // (or has ended without waiting, which fails below).
        const std::string wchan = "/proc/" + std::to_string(started.pid) + "/wchan";
        for (;;) {
            std::ifstream in(wchan);
            std::string where;
            in >> where;
            if (!still_running(started.pid) || where == "wait_for_partner" || where == "fifo_open")
                break;
            usleep(1000);
        }
        ASSERT_TRUE(still_running(started.pid)) << "the run ended without a reader";
        const int reader = open(dir.file("fifo").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(reader, 0);
        Bytes got;
        unsigned char buf[4096];
        for (ssize_t n; (n = read(reader, buf, sizeof buf)) > 0;)
            got.insert(got.end(), buf, buf + n);
        close(reader);
        const test::RunResult r = test::finish(started);
        EXPECT_EQ(r.status, 0) << r.out;
        if (c.expected.empty()) {
            test::write_file(dir.file("got"), got);
            ASSERT_EQ(test::run(CIPHER_TOOL, {"key", "d", "got", "back"}, dir.path()).status, 0);
            EXPECT_EQ(test::read_text(dir.file("back")), plain);
        } else {
            EXPECT_TRUE(got == test::read_file(dir.file(c.expected)));
        }
    }
}

namespace {

// Makes the folder and everything in it the unprivileged user's.
void give_away(const std::string& folder)
{
    if (geteuid() != 0)
        return;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
        if (lchown(entry.path().c_str(), test::UNPRIVILEGED, test::UNPRIVILEGED) != 0)
            throw std::runtime_error("cannot give away " + entry.path().string());
    if (chown(folder.c_str(), test::UNPRIVILEGED, test::UNPRIVILEGED) != 0)
        throw std::runtime_error("cannot give away " + folder);
}

}  // namespace

// The output's folder is made read-only just before the rename: the
// temporary file can be neither renamed nor removed. It stays private to its
// owner, and the message names it.
TEST_F(HookedRuns, ATemporaryFileThatCannotBeRemovedIsPrivateAndNamed)
{
    if (test::runs_as_another_user_are_checked())
        GTEST_SKIP() << "the memory checker's logs are not writable by the user the runs become";
    const Bytes key = test::read_file(SAMPLE_KEY);

    struct LockCase {
        const char* name;
        const char* program;
        std::vector<std::string> args;
        std::string printed;  // "SUMMARY" stands for the summary line, "TEMP" for the temporary file's name
    };
    const LockCase cases[] = {
        {"encryption", CIPHER_TOOL, {"key", "e", "plain", "out"}, "Can not remove TEMP\nCan not write out\n"},
        {"decryption", CIPHER_TOOL, {"key", "d", "sealed", "out"}, "Can not remove TEMP\nCan not write out\n"},
        {"generator", CIPHER_GEN, {"key", "-e", "out"}, "SUMMARYCan not remove TEMP\nCan not write out\n"},
    };
    for (const LockCase& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir top;
        ASSERT_EQ(chmod(top.path().c_str(), 0755), 0);
        const std::string work = top.file("w");
        ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
        test::write_file(work + "/key", key);
        test::write_file(work + "/plain", std::string("a plaintext"));
        ASSERT_EQ(test::run(CIPHER_TOOL, {"key", "e", "plain", "sealed"}, work).status, 0);
        const std::string summary = test::run(CIPHER_GEN, {"key"}, work).out;
        test::write_file(work + "/out", OLD_CONTENTS);
        ASSERT_EQ(chmod((work + "/out").c_str(), 0644), 0);
        give_away(work);
        const std::set<std::string> before = test::names_in(work);

        const test::Started started = test::start(test::reachable_copy(c.program, tools.path()), c.args, work, [&] {
            load_hook(hook);
            setenv("CIPHER_LOCK_FOLDER", work.c_str(), 1);
            test::drop_privileges();
        });
        const test::RunResult r = test::finish(started);
        ASSERT_EQ(chmod(work.c_str(), 0755), 0);
        if (r.status == 127)
            GTEST_SKIP() << "the unprivileged user cannot reach the test's folder below TMPDIR";

        std::set<std::string> left = test::names_in(work);
        for (const std::string& name : before)
            left.erase(name);
        ASSERT_EQ(left.size(), 1u) << "not one temporary file left";
        const std::string temp = *left.begin();
        EXPECT_EQ(temp.rfind(TEMP_PREFIX, 0), 0u) << temp;
        struct stat st;
        ASSERT_EQ(stat((work + "/" + temp).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u) << "the temporary file is readable by others";
        std::string want = c.printed;
        want.replace(want.find("TEMP"), 4, temp);
        if (want.rfind("SUMMARY", 0) == 0)
            want.replace(0, 7, summary);
        EXPECT_EQ(r.out, want);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(test::read_text(work + "/out"), OLD_CONTENTS);
    }
}

// In a folder with the sticky bit another user's file cannot be replaced:
// that is found before any work, and the output is refused as one that cannot
// be created. The user's own file there is replaced as anywhere.
TEST(FailedRuns, AnotherUsersFileInAStickyFolderIsRefusedBeforeTheWork)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to own files as other users";
    if (test::runs_as_another_user_are_checked())
        GTEST_SKIP() << "the memory checker's logs are not writable by the user the runs become";
    test::TempDir top;
    ASSERT_EQ(chmod(top.path().c_str(), 0755), 0);
    const std::string work = top.path();
    test::write_file(work + "/key", test::read_file(SAMPLE_KEY));
    test::write_file(work + "/plain", std::string("a plaintext"));
    ASSERT_EQ(chmod((work + "/key").c_str(), 0644), 0);
    ASSERT_EQ(chmod((work + "/plain").c_str(), 0644), 0);
    const std::string summary = test::run(CIPHER_GEN, {"key"}, work).out;
    const std::string sticky = work + "/sticky";
    ASSERT_EQ(mkdir(sticky.c_str(), 0777), 0);
    ASSERT_EQ(chmod(sticky.c_str(), 01777), 0);

    struct StickyCase {
        const char* name;
        const char* program;
        std::vector<std::string> args;
        uid_t owner;  // of the existing sticky/out
        std::string printed;
        int status;
        bool replaced;
    };
    const StickyCase cases[] = {
        {"cipher_tool, another user's file", CIPHER_TOOL, {"key", "e", "plain", "sticky/out"}, test::UNPRIVILEGED - 1,
         "Can not create sticky/out\n", 26, false},
        {"cipher_gen, another user's file", CIPHER_GEN, {"key", "-e", "sticky/out"}, test::UNPRIVILEGED - 1,
         "SUMMARYCan not create sticky/out\n", 1, false},
        {"cipher_tool, the user's own file", CIPHER_TOOL, {"key", "e", "plain", "sticky/out"}, test::UNPRIVILEGED, "", 0,
         true},
    };
    for (const StickyCase& c : cases) {
        SCOPED_TRACE(c.name);
        test::write_file(sticky + "/out", OLD_CONTENTS);
        ASSERT_EQ(chmod((sticky + "/out").c_str(), 0666), 0);
        ASSERT_EQ(chown((sticky + "/out").c_str(), c.owner, c.owner), 0);
        const test::RunResult r =
            test::finish(test::start(test::reachable_copy(c.program, work), c.args, work, test::drop_privileges));
        if (r.status == 127)
            GTEST_SKIP() << "the unprivileged user cannot reach the test's folder below TMPDIR";
        std::string want = c.printed;
        if (want.rfind("SUMMARY", 0) == 0)
            want.replace(0, 7, summary);
        EXPECT_EQ(r.out, want);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(test::read_text(sticky + "/out") == OLD_CONTENTS, !c.replaced);
        EXPECT_EQ(test::names_in(sticky), std::set<std::string>{"out"}) << "a file was left behind";
    }
}

// Under an address-space limit that one thread fits in, the threads that the
// run would use give way: fewer threads, in the end one, and the same files.
TEST(FailedRuns, AnAddressSpaceLimitThatOneThreadFitsIn)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer reserves more address space than any such limit";
#endif
    if (std::getenv("CIPHER_TEST_WRAPPER"))
        GTEST_SKIP() << "a memory checker needs address space of its own";
    test::TempDir dir;
    test::write_file(dir.file("key"), test::read_file(SAMPLE_KEY));
    std::mt19937 rng(0xA5A5u);
    const Bytes plain = test::random_bytes(rng, 6 << 20);
    test::write_file(dir.file("plain"), plain);
    ASSERT_EQ(test::run(CIPHER_TOOL, {"key", "e", "plain", "sealed"}, dir.path()).status, 0);

    const auto run_limited = [&](const std::vector<std::string>& args, const char* threads, rlim_t mib) {
        return test::finish(test::start(CIPHER_TOOL, args, dir.path(), [&] {
            setenv("CIPHER_TOOL_THREADS", threads, 1);
            // Under too small a limit the loader itself complains.
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, 2);
            const rlimit limit{mib << 20, mib << 20};
            setrlimit(RLIMIT_AS, &limit);
        }));
    };
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"key", "d", "sealed", "out"}, std::vector<std::string>{"key", "e", "plain", "out"}}) {
        SCOPED_TRACE(args[1]);
        // The least limit, in MiB, under which one thread does the run.
        rlim_t low = 1, high = 4096;
        ASSERT_EQ(run_limited(args, "1", high).status, 0);
        while (high - low > 1) {
            const rlim_t mid = (low + high) / 2;
            (run_limited(args, "1", mid).status == 0 ? high : low) = mid;
        }
        const rlim_t limit = high + 4;
        for (const char* threads : {"16", "64", ""}) {
            SCOPED_TRACE(std::string("CIPHER_TOOL_THREADS=") + threads + ", limit " + std::to_string(limit) + " MiB");
            std::remove(dir.file("out").c_str());
            const test::RunResult r = run_limited(args, threads, limit);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.status, 0);
            if (args[1] == "d") {
                EXPECT_TRUE(test::read_file(dir.file("out")) == plain);
            } else {
                ASSERT_EQ(test::run(CIPHER_TOOL, {"key", "d", "out", "back"}, dir.path()).status, 0);
                EXPECT_TRUE(test::read_file(dir.file("back")) == plain);
            }
        }
    }
}

// A run stopped while it spools a pipe for encryption: the spool, below the
// run's TMPDIR, is gone with it, and the existing output stays.
TEST(FailedRuns, AnInterruptedSpoolLeavesNothing)
{
    if (std::getenv("CIPHER_TEST_WRAPPER"))
        GTEST_SKIP() << "a memory checker keeps files of its own below TMPDIR";
    test::TempDir work;
    test::write_file(work.file("key"), test::read_file(SAMPLE_KEY));
    test::write_file(work.file("out"), OLD_CONTENTS);
    const std::set<std::string> before = test::names_in(work.path());
    for (const int sig : {SIGINT, SIGTERM, SIGQUIT, SIGUSR1, SIGALRM}) {
        SCOPED_TRACE(strsignal(sig));
        const test::Started started = test::start(CIPHER_TOOL, {"key", "e", "/dev/stdin", "out"}, work.path(), [&] {
            std::signal(sig, SIG_DFL);
            setenv("TMPDIR", work.path().c_str(), 1);
            // Standard input is a pipe whose writer, the run itself, never
            // closes it: the spool waits for more.
            int fds[2];
            if (pipe(fds) != 0 || dup2(fds[0], 0) < 0)
                _exit(126);
        });
        // The spool is open once the run holds a file below its TMPDIR.
        const std::string fds = "/proc/" + std::to_string(started.pid) + "/fd";
        const auto spooling = [&] {
            std::error_code error;
            for (const auto& entry : std::filesystem::directory_iterator(fds, error)) {
                std::error_code ignored;
                const std::string target = std::filesystem::read_symlink(entry.path(), ignored).string();
                if (target.rfind(work.path() + "/", 0) == 0 && target.find("key") == std::string::npos)
                    return true;
            }
            return false;
        };
        while (!spooling() && still_running(started.pid))
            usleep(1000);
        ASSERT_TRUE(still_running(started.pid)) << "the run ended before it spooled";
        kill(started.pid, sig);
        const test::RunResult r = test::finish(started);
        EXPECT_EQ(r.signal, sig);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(test::read_text(work.file("out")), OLD_CONTENTS);
        EXPECT_EQ(test::names_in(work.path()), before) << "the spool was left behind";
    }
}
