// Names of descriptors on the command line (/dev/fd/N, /proc/self/fd/N, a
// link to one) mean what the shell set up before the program started: a
// descriptor that was not open then is refused, whatever the program has
// opened under that number since (the key, the input, a spool, a temporary
// output), and one that the shell opened works. Every N from 3 to 8, both
// directions, inputs from files and from pipes, and the outputs of every
// program; and the names work for an ordinary user, whose process is not
// dumpable.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/other_user.h"
#include "tests/support/piped_run.h"
#include "tests/support/test_support.h"

namespace {

using test::Bytes;

constexpr int FIRST = 3;
constexpr int LAST = 8;

// The run's descriptors above standard error: none, or only N opened on the
// file `path` (for writing, or for reading), as "N>path" or "N<path" does.
std::function<void()> shell_opens(int n, const std::string& path, bool for_writing)
{
    return [n, path, for_writing] {
        close_range(FIRST, ~0u, 0);
        if (path.empty())
            return;
        const int fd = for_writing ? open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644) : open(path.c_str(), O_RDONLY);
        if (fd < 0 || (fd != n && (dup2(fd, n) != n || close(fd) != 0)))
            _exit(125);
    };
}

// The names of descriptor N: /dev/fd/N, /proc/self/fd/N and a link "link-N"
// (made in the folder) to /dev/fd/N.
std::vector<std::string> names_of(int n, const std::string& folder)
{
    const std::string fd = std::to_string(n);
    const std::string link = "link-" + fd;
    struct stat st;
    if (lstat((folder + "/" + link).c_str(), &st) != 0 && symlink(("/dev/fd/" + fd).c_str(), (folder + "/" + link).c_str()) != 0)
        throw std::runtime_error("cannot make " + link);
    return {"/dev/fd/" + fd, "/proc/self/fd/" + fd, link};
}

struct Work {
    test::TempDir dir;
    Bytes plain;
    Bytes sealed;

    Work()
    {
        std::mt19937 rng(0xFD5u);
        // More than one piece of a pipe's reading.
        plain = test::random_bytes(rng, 20000);
        test::write_file(dir.file("key"), test::read_file(SAMPLE_KEY));
        test::write_file(dir.file("plain"), plain);
        if (test::run(CIPHER_TOOL, {"key", "e", "plain", "sealed"}, dir.path()).status != 0)
            throw std::runtime_error("cannot encrypt");
        sealed = test::read_file(dir.file("sealed"));
    }
};

test::PipedRun run_with(const Work& work, const char* program, const std::vector<std::string>& args,
                        const Bytes& input, std::function<void()> in_child)
{
    test::PipedStreams streams;
    if (!input.empty())
        streams.feed = test::feed_bytes(input);
    streams.in_child = std::move(in_child);
    return test::run_piped(program, args, work.dir.path(), streams);
}

// A memory checker that a run goes through opens descriptors of its own (its
// log) in the program it runs, under the numbers that the shell left free:
// there a name of one of them cannot be seen refused.
bool refusals_seen(const std::string& program)
{
    return !std::getenv("CIPHER_TEST_WRAPPER") || program == CIPHER_KEY;
}

std::string text_of(const Bytes& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

}  // namespace

// cipher_tool, every N, both directions, from a file and from a pipe: the
// output named by a descriptor that the shell did not open is refused, and
// nothing is written anywhere; one that it opened gets the data.
TEST(DescriptorNames, AToolOutputNamesOnlyWhatTheShellOpened)
{
    Work work;
    const std::set<std::string> before = [&] {
        for (int n = FIRST; n <= LAST; ++n)
            names_of(n, work.dir.path());
        return test::names_in(work.dir.path());
    }();
    for (int n = FIRST; n <= LAST; ++n) {
        for (const bool encrypting : {true, false}) {
            for (const bool piped : {false, true}) {
                const Bytes& data = encrypting ? work.plain : work.sealed;
                const std::string in = piped ? "/dev/stdin" : encrypting ? "plain" : "sealed";
                for (const std::string& out : names_of(n, work.dir.path())) {
                    SCOPED_TRACE(std::string(encrypting ? "encryption" : "decryption") + " from " +
                                 (piped ? "a pipe" : "a file") + " into " + out);
                    const std::vector<std::string> args = {"key", encrypting ? "e" : "d", in, out};
                    if (refusals_seen(CIPHER_TOOL)) {
                        const test::PipedRun refused =
                            run_with(work, CIPHER_TOOL, args, piped ? data : Bytes{}, shell_opens(n, "", true));
                        const std::string want = "Can not create " + out + "\n";
                        EXPECT_EQ(text_of(refused.out), want);
                        EXPECT_EQ(refused.err, "");
                        EXPECT_EQ(refused.status, static_cast<int>(want.size()));
                        EXPECT_EQ(test::names_in(work.dir.path()), before);
                    }

                    const test::PipedRun written = run_with(work, CIPHER_TOOL, args, piped ? data : Bytes{},
                                                            shell_opens(n, work.dir.file("got"), true));
                    EXPECT_EQ(written.status, 0) << text_of(written.out);
                    const Bytes got = test::read_file(work.dir.file("got"));
                    if (encrypting) {
                        EXPECT_EQ(got.size(), work.sealed.size());
                        ASSERT_EQ(test::run(CIPHER_TOOL, {"key", "d", "got", "back"}, work.dir.path()).status, 0);
                        EXPECT_TRUE(test::read_file(work.dir.file("back")) == work.plain);
                        std::remove(work.dir.file("back").c_str());
                    } else {
                        EXPECT_TRUE(got == work.plain);
                    }
                    std::remove(work.dir.file("got").c_str());
                }
            }
        }
    }
}

// An input or a key named by a descriptor that the shell did not open is
// refused with "Can not open"; one that it opened is read.
TEST(DescriptorNames, AToolInputOrKeyNamesOnlyWhatTheShellOpened)
{
    Work work;
    for (int n = FIRST; n <= LAST; ++n) {
        for (const bool encrypting : {true, false}) {
            for (const std::string& name : names_of(n, work.dir.path())) {
                SCOPED_TRACE(std::string(encrypting ? "encryption" : "decryption") + " of " + name);
                const std::vector<std::string> args = {"key", encrypting ? "e" : "d", name, "out"};
                if (refusals_seen(CIPHER_TOOL)) {
                    const test::PipedRun refused = run_with(work, CIPHER_TOOL, args, {}, shell_opens(n, "", false));
                    const std::string want = "Can not open " + name + "\n";
                    EXPECT_EQ(text_of(refused.out), want);
                    EXPECT_EQ(refused.status, static_cast<int>(want.size()));
                    EXPECT_FALSE(test::file_exists(work.dir.file("out")));
                }

                const test::PipedRun read = run_with(work, CIPHER_TOOL, args, {},
                                                     shell_opens(n, work.dir.file(encrypting ? "plain" : "sealed"), false));
                EXPECT_EQ(read.status, 0) << text_of(read.out);
                if (!encrypting) {
                    EXPECT_TRUE(test::read_file(work.dir.file("out")) == work.plain);
                }
                std::remove(work.dir.file("out").c_str());
            }
            const std::string key = "/dev/fd/" + std::to_string(n);
            if (refusals_seen(CIPHER_TOOL)) {
                const test::PipedRun no_key = run_with(work, CIPHER_TOOL, {key, encrypting ? "e" : "d", "plain", "out"},
                                                       {}, shell_opens(n, "", false));
                EXPECT_EQ(text_of(no_key.out), "Can not open " + key + "\n");
            }
            const test::PipedRun with_key = run_with(work, CIPHER_TOOL, {key, "e", "plain", "out"}, {},
                                                     shell_opens(n, work.dir.file("key"), false));
            EXPECT_EQ(with_key.status, 0) << text_of(with_key.out);
            std::remove(work.dir.file("out").c_str());
        }
    }
}

// The other programs' outputs: the same rule.
TEST(DescriptorNames, TheOtherProgramsOutputsNameOnlyWhatTheShellOpened)
{
    Work work;
    const std::string summary = test::run(CIPHER_GEN, {"key"}, work.dir.path()).out;
    ASSERT_EQ(test::run(CIPHER_GEN, {"key", "-e", "enc.c"}, work.dir.path()).status, 0);
    const std::string report = test::run(CIPHER_KEY, {"check", "key"}, work.dir.path()).out;
    ASSERT_EQ(test::run(CIPHER_KEY, {"draw", "key", "key.svg"}, work.dir.path()).status, 0);
    for (int n = FIRST; n <= LAST; ++n) {
        for (const std::string& out : names_of(n, work.dir.path())) {
            SCOPED_TRACE(out);
            struct Case {
                const char* program;
                std::vector<std::string> args;
                std::string refused;  // printed
                int status;           // of the refusal
                std::string written;  // the file whose bytes the opened descriptor gets; "" when refused too
                std::string printed;  // when written
            };
            const Case cases[] = {
                {CIPHER_GEN, {"key", "-e", out}, summary + "Can not create " + out + "\n", 1, "enc.c", summary},
                {CIPHER_KEY, {"draw", "key", out}, report + "Can not create " + out + "\n", 1, "key.svg", report},
                {CIPHER_KEY, {"new", out}, "Can not create " + out + "\n", 1, "",
                 "Can not create " + out + ": file exists\n"},
            };
            for (const Case& c : cases) {
                SCOPED_TRACE(c.args[0]);
                const std::set<std::string> before = test::names_in(work.dir.path());
                if (refusals_seen(c.program)) {
                    const test::PipedRun refused = run_with(work, c.program, c.args, {}, shell_opens(n, "", true));
                    EXPECT_EQ(text_of(refused.out), c.refused);
                    EXPECT_EQ(refused.status, c.status);
                    EXPECT_EQ(test::names_in(work.dir.path()), before);
                }

                const test::PipedRun written =
                    run_with(work, c.program, c.args, {}, shell_opens(n, work.dir.file("got"), true));
                EXPECT_EQ(text_of(written.out), c.printed);
                if (c.written.empty()) {
                    EXPECT_EQ(written.status, 1);
                    EXPECT_EQ(test::read_file(work.dir.file("got")).size(), 0u);
                } else {
                    EXPECT_EQ(written.status, 0);
                    EXPECT_TRUE(test::read_file(work.dir.file("got")) == test::read_file(work.dir.file(c.written)));
                }
                std::remove(work.dir.file("got").c_str());
            }
        }
    }
}

// The programs make themselves non-dumpable, which gives their folder of
// descriptors to root: the names still work for an ordinary user.
TEST(DescriptorNames, WorkForAnOrdinaryUser)
{
    if (test::runs_as_another_user_are_checked())
        GTEST_SKIP() << "the memory checker's logs are not writable by the user the runs become";
    Work work;
    ASSERT_EQ(chmod(work.dir.path().c_str(), 0777), 0);
    for (const char* name : {"key", "plain", "sealed"})
        ASSERT_EQ(chmod(work.dir.file(name).c_str(), 0644), 0);
    const std::string tool = test::reachable_copy(CIPHER_TOOL, work.dir.path());
    const std::string gen = test::reachable_copy(CIPHER_GEN, work.dir.path());
    const auto as_user = [&](int n, const std::string& path) {
        return [n, path, open_n = shell_opens(n, path, true)] {
            // The user's own shell would have made the pipes: they are the
            // user's, who may open them again by name.
            for (int fd = 0; fd <= 2; ++fd)
                (void)!fchown(fd, test::UNPRIVILEGED, test::UNPRIVILEGED);
            test::drop_privileges();
            open_n();
        };
    };
    // Standard input and output by name, a pipe each.
    const test::PipedRun piped = run_with(work, tool.c_str(), {"key", "d", "/dev/stdin", "/dev/stdout"}, work.sealed,
                                          as_user(FIRST, ""));
    if (piped.status == 127)
        GTEST_SKIP() << "the unprivileged user cannot reach the test's folder below TMPDIR";
    EXPECT_EQ(piped.status, 0) << piped.err;
    EXPECT_TRUE(piped.out == work.plain);
    // A descriptor that the shell opened, by each of its names.
    for (const std::string& out : names_of(4, work.dir.path())) {
        SCOPED_TRACE(out);
        const test::PipedRun r = run_with(work, tool.c_str(), {"key", "e", "/dev/stdin", out}, work.plain,
                                          as_user(4, work.dir.file("got")));
        EXPECT_EQ(r.status, 0) << text_of(r.out);
        ASSERT_EQ(test::run(CIPHER_TOOL, {"key", "d", "got", "back"}, work.dir.path()).status, 0);
        EXPECT_TRUE(test::read_file(work.dir.file("back")) == work.plain);
    }
    const test::PipedRun source = run_with(work, gen.c_str(), {"key", "-d", "/proc/self/fd/1"}, {}, as_user(FIRST, ""));
    EXPECT_EQ(source.status, 0) << source.err;
    EXPECT_EQ(text_of(source.out).rfind("#include", 0), 0u);
}
