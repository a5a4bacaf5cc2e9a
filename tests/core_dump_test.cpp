// No key in a crash dump: every program is stopped by SIGQUIT and by SIGABRT
// in the middle of a long run, with an unlimited core size and a core
// pattern that writes a file into the run's folder, and leaves no core
// there; the run ends by the signal and the old output stays as it was. A
// dumpable process killed the same way in the same folder shows first that
// this machine does write such a core, and that it holds what the process
// held.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/test_support.h"

namespace {

using test::Bytes;

const std::string OLD_CONTENTS = "the old output, which a signal leaves as it was";
// The smallest pipe: a program writing more than this into a FIFO that
// nobody reads stops in the middle of its output.
constexpr int PIPE_ROOM = 4096;

// Why the cores of this machine cannot be looked at in the run's folder, or
// "" when they can: the pattern must name a file there.
std::string core_pattern_problem()
{
    std::ifstream in("/proc/sys/kernel/core_pattern");
    std::string pattern;
    if (!std::getline(in, pattern) || pattern.empty())
        return "the core pattern cannot be read";
    if (pattern[0] == '|')
        return "the core pattern hands cores to a program (" + pattern + "), not to a file";
    if (pattern.find('/') != std::string::npos)
        return "the core pattern writes cores outside the run's folder (" + pattern + ")";
    return "";
}

void allow_cores()
{
    const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
    if (setrlimit(RLIMIT_CORE, &unlimited) != 0)
        _exit(125);
}

bool holds(const Bytes& file, const Bytes& what)
{
    return std::search(file.begin(), file.end(), what.begin(), what.end()) != file.end();
}

// The files in the folder that were not there before.
std::set<std::string> new_names(const std::string& folder, const std::set<std::string>& before)
{
    std::set<std::string> added;
    for (const std::string& name : test::names_in(folder))
        if (before.count(name) == 0)
            added.insert(name);
    return added;
}

bool running(pid_t pid)
{
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

// Waits, as long as the program runs, until `reached` says it has got as far
// as the test wants; false when it ended first.
bool wait_until(pid_t pid, const std::function<bool()>& reached)
{
    while (running(pid)) {
        if (reached())
            return true;
        usleep(500);
    }
    return false;
}

int unread_bytes(int fd)
{
    int n = 0;
    return ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

// One way of catching a program in the middle of a long run.
enum class Stage {
    READING_A_PIPE,    // it has read everything written into its standard input so far
    WRITING_A_FIFO,    // the FIFO "fifo", which nobody reads, is full
    MAKING_A_KEY,      // the temporary file of "new.key" exists: the search runs
};

struct LongRun {
    const char* name;
    const char* program;
    std::vector<std::string> args;
    Stage stage;
    std::string input;  // the fixture fed to standard input, for READING_A_PIPE
};

struct Work {
    test::TempDir dir;
    Bytes key = test::read_file(SAMPLE_KEY);

    Work()
    {
        std::mt19937 rng(0xC0DEu);
        test::write_file(dir.file("key"), key);
        test::write_file(dir.file("plain"), test::random_bytes(rng, 1 << 20));
        test::write_file(dir.file("out"), OLD_CONTENTS);
        if (test::run(CIPHER_TOOL, {"key", "e", "plain", "sealed"}, dir.path()).status != 0 ||
            mkfifo(dir.file("fifo").c_str(), 0600) != 0)
            throw std::runtime_error("cannot set up the folder");
    }
};

// Starts the run, waits for its stage, sends the signal and waits for the
// end. False when the run ended before its stage (a search that was quick).
bool interrupt(const Work& work, const LongRun& run, int sig, test::RunResult& result)
{
    int in[2] = {-1, -1};
    if (run.stage == Stage::READING_A_PIPE && pipe2(in, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    const int fifo = run.stage == Stage::WRITING_A_FIFO ? open(work.dir.file("fifo").c_str(), O_RDONLY | O_NONBLOCK) : -1;
    if (fifo >= 0)
        fcntl(fifo, F_SETPIPE_SZ, PIPE_ROOM);
    const test::Started started = test::start(run.program, run.args, work.dir.path(), [&] {
        if (in[0] >= 0)
            dup2(in[0], 0);
        allow_cores();
    });
    std::function<bool()> reached;
    switch (run.stage) {
    case Stage::READING_A_PIPE: {
        close(in[0]);
        // Everything but the last block: the run waits for the rest.
        const Bytes data = test::read_file(work.dir.file(run.input));
        std::signal(SIGPIPE, SIG_IGN);
        for (std::size_t done = 0; done + 32 < data.size();) {
            const ssize_t n = write(in[1], data.data() + done, data.size() - 32 - done);
            if (n <= 0)
                break;
            done += static_cast<std::size_t>(n);
        }
        reached = [&] { return unread_bytes(in[1]) == 0; };
        break;
    }
    case Stage::WRITING_A_FIFO:
        reached = [&] { return unread_bytes(fifo) >= PIPE_ROOM; };
        break;
    case Stage::MAKING_A_KEY:
        reached = [&] {
            const std::set<std::string> names = test::names_in(work.dir.path());
            return std::any_of(names.begin(), names.end(),
                               [](const std::string& n) { return n.rfind("new.key.partial-", 0) == 0; });
        };
        break;
    }
    const bool caught = wait_until(started.pid, reached);
    if (caught)
        kill(started.pid, sig);
    result = test::finish(started);
    if (in[1] >= 0)
        close(in[1]);
    if (fifo >= 0)
        close(fifo);
    return caught;
}

}  // namespace

TEST(CoreDumps, ALongRunStoppedBySIGQUITOrSIGABRTLeavesNoCore)
{
    if (std::getenv("CIPHER_TEST_WRAPPER"))
        GTEST_SKIP() << "a memory checker writes cores of its own";
    if (const std::string problem = core_pattern_problem(); !problem.empty())
        GTEST_SKIP() << problem;
    Work work;
    const std::size_t encoder = test::run(CIPHER_GEN, {"key", "-e", "enc.c"}, work.dir.path()).status == 0
                                    ? test::read_file(work.dir.file("enc.c")).size()
                                    : 0;
    ASSERT_GT(encoder, static_cast<std::size_t>(PIPE_ROOM) + 512) << "the encoder would fit the FIFO";
    std::remove(work.dir.file("enc.c").c_str());

    // A dumpable process that holds the key's bytes (as text, in its
    // arguments) and is stopped the same way leaves a core that holds them.
    std::string key_text;
    for (const unsigned char b : work.key)
        key_text += "0123456789abcdef"[b >> 4], key_text += "0123456789abcdef"[b & 15];
    for (const int sig : {SIGQUIT, SIGABRT}) {
        const std::set<std::string> before = test::names_in(work.dir.path());
        const test::RunResult control = test::finish(test::start(
            "sh", {"-c", "kill -s " + std::string(sig == SIGQUIT ? "QUIT" : "ABRT") + " $$", key_text},
            work.dir.path(), allow_cores));
        if (control.status == 125)
            GTEST_SKIP() << "the core size limit cannot be raised";
        ASSERT_EQ(control.signal, sig);
        const std::set<std::string> cores = new_names(work.dir.path(), before);
        if (cores.size() != 1)
            GTEST_SKIP() << "this machine writes no core file of a process stopped by signal " << sig;
        const std::string core = work.dir.file(*cores.begin());
        const Bytes text(key_text.begin(), key_text.end());
        ASSERT_TRUE(holds(test::read_file(core), text)) << "the control's core does not hold what it held";
        std::remove(core.c_str());
    }

    const LongRun runs[] = {
        {"cipher_tool decrypting a pipe", CIPHER_TOOL, {"key", "d", "/dev/stdin", "out"}, Stage::READING_A_PIPE,
         "sealed"},
        {"cipher_tool encrypting a pipe", CIPHER_TOOL, {"key", "e", "/dev/stdin", "out"}, Stage::READING_A_PIPE,
         "plain"},
        {"cipher_gen writing into a FIFO", CIPHER_GEN, {"key", "-e", "fifo", "-d", "out"}, Stage::WRITING_A_FIFO, ""},
        {"cipher_key drawing into a FIFO", CIPHER_KEY, {"draw", "key", "fifo"}, Stage::WRITING_A_FIFO, ""},
        {"cipher_key making a key", CIPHER_KEY, {"new", "new.key", "4096"}, Stage::MAKING_A_KEY, ""},
    };
    for (const LongRun& run : runs) {
        for (const int sig : {SIGQUIT, SIGABRT}) {
            SCOPED_TRACE(std::string(run.name) + ", signal " + std::to_string(sig));
            const std::set<std::string> before = test::names_in(work.dir.path());
            test::RunResult r;
            bool caught = false;
            // A search may find its key before it is seen: it is run again.
            for (int attempt = 0; attempt < 20 && !caught; ++attempt) {
                caught = interrupt(work, run, sig, r);
                std::remove(work.dir.file("new.key").c_str());
            }
            ASSERT_TRUE(caught) << "the run always ended before it was caught: " << r.out;
            EXPECT_EQ(r.signal, sig) << r.out;
            const std::set<std::string> added = new_names(work.dir.path(), before);
            EXPECT_EQ(added, std::set<std::string>{}) << "left behind";
            for (const std::string& name : added)
                EXPECT_FALSE(holds(test::read_file(work.dir.file(name)), work.key)) << name << " holds the key";
            EXPECT_EQ(test::read_text(work.dir.file("out")), OLD_CONTENTS);
            for (const std::string& name : added)
                std::remove(work.dir.file(name).c_str());
        }
    }
}
