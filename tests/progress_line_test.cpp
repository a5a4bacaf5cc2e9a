// cipher_tool's progress line: its text, its redraws and erasing on a real
// pseudo-terminal, and the whole program on a terminal for large inputs and
// never anywhere else.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "tests/support/test_support.h"
#include "tool/progress_line.h"

namespace {

using std::chrono::milliseconds;

// One line of a terminal, as the text drawn on it leaves it: a carriage
// return moves to its start, every other character lands at the cursor.
struct Line {
    std::string text;
    int widest = 0;  // columns ever written to

    void feed(const std::string& output)
    {
        std::size_t column = 0;
        for (const char c : output) {
            if (c == '\r') {
                column = 0;
                continue;
            }
            if (column >= text.size())
                text.resize(column + 1, ' ');
            text[column++] = c;
            widest = std::max(widest, static_cast<int>(column));
        }
    }
    // The text without trailing blanks.
    std::string shown() const { return text.substr(0, text.find_last_not_of(' ') + 1); }
};

// A pseudo-terminal in raw mode: the progress line draws on its slave side,
// the test reads its master side.
class Terminal {
public:
    explicit Terminal(int columns)
    {
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0)
            return;
        slave_ = open(ptsname(master_), O_RDWR | O_NOCTTY);
        termios mode{};
        if (slave_ < 0 || tcgetattr(slave_, &mode) != 0)
            return;
        cfmakeraw(&mode);
        tcsetattr(slave_, TCSANOW, &mode);
        resize(columns);
    }
    ~Terminal()
    {
        if (slave_ >= 0)
            close(slave_);
        if (master_ >= 0)
            close(master_);
    }
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    bool ok() const { return slave_ >= 0; }
    int fd() const { return slave_; }

    void resize(int columns)
    {
        winsize size{};
        size.ws_row = 24;
        size.ws_col = static_cast<unsigned short>(columns);
        ioctl(slave_, TIOCSWINSZ, &size);
    }

    // Everything written on the terminal since the last call: a marker is
    // written after it and read back, so nothing depends on timing.
    std::string output()
    {
        static const std::string MARK = "<end of output>";
        if (write(slave_, MARK.data(), MARK.size()) != static_cast<ssize_t>(MARK.size()))
            return "<write failed>";
        std::string got;
        while (got.size() < MARK.size() || got.compare(got.size() - MARK.size(), MARK.size(), MARK) != 0) {
            pollfd ready{master_, POLLIN, 0};
            if (poll(&ready, 1, 30000) <= 0)
                return got + "<no marker>";
            char buffer[256];
            const ssize_t n = read(master_, buffer, sizeof buffer);
            if (n <= 0)
                return got + "<read failed>";
            got.append(buffer, static_cast<std::size_t>(n));
        }
        return got.substr(0, got.size() - MARK.size());
    }

private:
    int master_ = -1;
    int slave_ = -1;
};

constexpr std::uint64_t BIG = 1000000000;  // above PROGRESS_MIN_INPUT
static_assert(BIG > PROGRESS_MIN_INPUT);

}  // namespace

TEST(ProgressText, PercentSpeedAndTimeLeftAsFarAsTheyFit)
{
    struct Case {
        std::uint64_t done, total;
        double seconds;
        int columns;
        const char* text;
    };
    const Case cases[] = {
        {500000000, 1000000000, 2, 80, " 50%  250.0 MB/s  0:02 left"},
        {500000000, 1000000000, 2, 500, " 50%  250.0 MB/s  0:02 left"},
        // 27 characters: the full text needs 28 columns.
        {500000000, 1000000000, 2, 28, " 50%  250.0 MB/s  0:02 left"},
        {500000000, 1000000000, 2, 27, " 50%  0:02 left"},
        {500000000, 1000000000, 2, 16, " 50%  0:02 left"},
        {500000000, 1000000000, 2, 15, " 50%"},
        {500000000, 1000000000, 2, 5, " 50%"},
        {500000000, 1000000000, 2, 4, ""},
        {500000000, 1000000000, 2, 0, ""},
        // Time left is rounded up, and shows hours from an hour on.
        {400000000, 500000000, 1, 80, " 80%  400.0 MB/s  0:01 left"},
        {100000000, 100000000 + 3723000000, 100, 80, "  2%  1.0 MB/s  1:02:03 left"},
        {60000000, 60000000 + 600000000, 60, 80, "  9%  1.0 MB/s  10:00 left"},
        // Before anything is done the time left is unknown.
        {0, 1000000000, 0, 80, "  0%  0.0 MB/s  -:-- left"},
        {0, 1000000000, 3, 80, "  0%  0.0 MB/s  -:-- left"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.done << " of " << c.total << " after " << c.seconds << " s, "
                                        << c.columns << " columns");
        const std::string text = progress_text(c.done, c.total, c.seconds, c.columns);
        EXPECT_EQ(text, c.text);
        EXPECT_LT(static_cast<int>(text.size()), std::max(c.columns, 1));
    }
}

TEST(ProgressLine, RedrawsAtMostFourTimesASecond)
{
    Terminal term(80);
    if (!term.ok())
        GTEST_SKIP() << "no pseudo-terminal: " << std::strerror(errno);
    const auto t0 = ProgressLine::Clock::time_point{} + std::chrono::hours(1);
    {
        ProgressLine line(term.fd(), t0);
        ASSERT_NE(line.hook(), nullptr);
        struct Update {
            int ms;
            bool drawn;
        };
        const Update updates[] = {{0, true},    {100, false}, {249, false}, {250, true},
                                  {300, false}, {499, false}, {500, true},  {2000, true}};
        for (const Update& u : updates) {
            SCOPED_TRACE(u.ms);
            line.update(BIG / 4, BIG, t0 + milliseconds(u.ms));
            const std::string out = term.output();
            EXPECT_EQ(out.empty(), !u.drawn) << out;
            if (u.drawn) {
                EXPECT_EQ(out.front(), '\r');
                EXPECT_NE(out.find(" 25%  "), std::string::npos) << out;
            }
        }
        // Small inputs and finished runs draw nothing.
        line.update(PROGRESS_MIN_INPUT / 2, PROGRESS_MIN_INPUT, t0 + milliseconds(5000));
        line.update(BIG, BIG, t0 + milliseconds(6000));
        EXPECT_EQ(term.output(), "");
    }
    Line screen;
    screen.feed(term.output());
    EXPECT_EQ(screen.shown(), "") << "the destructor did not erase the line";
}

TEST(ProgressLine, FitsTheTerminalAsItChanges)
{
    Terminal term(20);
    if (!term.ok())
        GTEST_SKIP() << "no pseudo-terminal: " << std::strerror(errno);
    const auto t0 = ProgressLine::Clock::time_point{} + std::chrono::hours(1);
    ProgressLine line(term.fd(), t0);
    // 200 MB/s throughout, always 3 s left.
    struct Step {
        int columns;
        int ms;
        const char* shown;  // the line on the screen after the redraw
    };
    const Step steps[] = {
        {20, 2000, " 40%  0:03 left"},
        {80, 2250, " 42%  200.0 MB/s  0:03 left"},
        {12, 2500, " 45%"},  // blanks over the rest of the longer line, as far as the terminal goes
        {4, 2750, ""},       // too narrow for anything: erased
        {30, 3000, " 50%  200.0 MB/s  0:03 left"},
    };
    Line screen;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.columns);
        term.resize(s.columns);
        const std::uint64_t done = 200000u * static_cast<std::uint64_t>(s.ms);
        line.update(done, done + 600000000, t0 + milliseconds(s.ms));
        Line step_only = screen;
        step_only.widest = 0;
        step_only.feed(term.output());
        Line visible;
        visible.feed(step_only.text.substr(0, static_cast<std::size_t>(std::max(s.columns - 1, 0))));
        EXPECT_EQ(visible.shown(), s.shown);
        EXPECT_LT(step_only.widest, std::max(s.columns, 1)) << "the line reached the last column";
        screen = step_only;
    }
    erase_progress_line_async();
    screen.feed(term.output());
    EXPECT_EQ(screen.shown(), "");
}

TEST(ProgressLine, AsyncEraseClearsTheLineOnce)
{
    Terminal term(80);
    if (!term.ok())
        GTEST_SKIP() << "no pseudo-terminal: " << std::strerror(errno);
    // Nothing shown yet: nothing to erase.
    erase_progress_line_async();
    EXPECT_EQ(term.output(), "");
    const auto t0 = ProgressLine::Clock::time_point{} + std::chrono::hours(1);
    {
        ProgressLine line(term.fd(), t0);
        erase_progress_line_async();
        EXPECT_EQ(term.output(), "") << "erased before anything was drawn";
        line.update(BIG / 2, BIG, t0 + milliseconds(1000));
        Line screen;
        screen.feed(term.output());
        EXPECT_EQ(screen.shown(), " 50%  500.0 MB/s  0:01 left");
        errno = EAGAIN;
        erase_progress_line_async();
        EXPECT_EQ(errno, EAGAIN) << "errno changed";
        const std::string erased = term.output();
        EXPECT_EQ(erased.front(), '\r');
        EXPECT_EQ(erased.back(), '\r');
        screen.feed(erased);
        EXPECT_EQ(screen.shown(), "");
        // The second call and the destructor find nothing shown.
        erase_progress_line_async();
        EXPECT_EQ(term.output(), "");
    }
    EXPECT_EQ(term.output(), "");
}

TEST(ProgressLine, OffWhereTheOutputIsNoTerminal)
{
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    ASSERT_EQ(fcntl(pipefd[0], F_SETFL, O_NONBLOCK), 0);
    {
        ProgressLine line(pipefd[1]);
        EXPECT_EQ(line.hook(), nullptr);
        line.update(BIG / 2, BIG, ProgressLine::Clock::now() + std::chrono::hours(1));
        erase_progress_line_async();
    }
    char byte;
    EXPECT_EQ(read(pipefd[0], &byte, 1), -1) << "something was written";
    close(pipefd[0]);
    close(pipefd[1]);
}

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

    // The command run with a pseudo-terminal of the given width as its
    // standard error (and output); what the terminal showed.
    test::RunResult on_terminal(const std::string& command, int columns = 80) const
    {
        return test::on_terminal(command, dir.file("typescript"), columns);
    }
};

}  // namespace

TEST(ProgressLine, ShowsOnATerminalForLargeInputsAndIsErased)
{
    if (!test::have_command("script"))
        GTEST_SKIP() << "needs script (util-linux) for a pseudo-terminal";
    Fixture f;
    ASSERT_FALSE(test::read_file(f.key).empty()) << "no fast key found";
    struct Run {
        const char* mode;
        int columns;
        const char* must_show;
    };
    const Run runs[] = {
        {"encrypt", 80, " MB/s  "},
        {"decrypt", 80, " MB/s  "},
        {"encrypt", 20, " left"},  // no room for the speed
    };
    for (const Run& r : runs) {
        SCOPED_TRACE(testing::Message() << r.mode << ", " << r.columns << " columns");
        const bool enc = r.mode[0] == 'e';
        const std::string in = enc ? f.big : f.dir.file("big.enc");
        const std::string out = enc ? f.dir.file("big.enc") : f.dir.file("big.dec");
        const test::RunResult shown = f.on_terminal(f.tool(r.mode, in, out), r.columns);
        EXPECT_EQ(shown.status, 0) << shown.out;
        EXPECT_NE(shown.out.find("%  "), std::string::npos) << shown.out;
        EXPECT_NE(shown.out.find(r.must_show), std::string::npos) << shown.out;
        EXPECT_NE(shown.out.find(" left"), std::string::npos) << shown.out;
        Line screen;
        screen.feed(shown.out);
        EXPECT_LT(screen.widest, r.columns) << "the line wrapped or reached the last column";
        EXPECT_EQ(screen.shown(), "") << "the line was not erased";
        EXPECT_EQ(shown.out.back(), '\r');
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
