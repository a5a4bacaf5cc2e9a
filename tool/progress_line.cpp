#include "tool/progress_line.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>

#include <sys/ioctl.h>

namespace {

// The line never grows wider than this, whatever the terminal's width, so
// that the erasing text can be made before any signal arrives.
constexpr int MAX_COLUMNS = 64;
constexpr int MAX_TEXT = MAX_COLUMNS - 1;
// When the terminal does not tell its width.
constexpr int DEFAULT_COLUMNS = 80;

// "\r" and as many blanks as the widest line.
constexpr std::array<char, MAX_TEXT + 1> ERASE = [] {
    std::array<char, MAX_TEXT + 1> text{};
    text.fill(' ');
    text[0] = '\r';
    return text;
}();

// What is shown, for erase_progress_line_async: the terminal and the number
// of characters on its line (0: nothing shown).
volatile std::sig_atomic_t shown_fd = -1;
volatile std::sig_atomic_t shown_width = 0;

void write_all(int fd, const char* text, std::size_t size)
{
    while (size > 0) {
        const ssize_t written = write(fd, text, size);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return;  // the terminal is gone: nothing to draw on
        text += written;
        size -= static_cast<std::size_t>(written);
    }
}

int terminal_columns(int fd)
{
    winsize size{};
    if (ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
    return DEFAULT_COLUMNS;
}

// "m:ss" below an hour, "h:mm:ss" from an hour on.
std::string clock_text(double seconds)
{
    // Rounded up without the maths library, which the programs do not load.
    auto total = static_cast<long long>(seconds);
    total += total < seconds;
    char text[32];
    if (total < 3600)
        std::snprintf(text, sizeof text, "%lld:%02lld", total / 60, total % 60);
    else
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", total / 3600, total / 60 % 60, total % 60);
    return text;
}

void report(void* context, std::uint64_t done, std::uint64_t total)
{
    static_cast<ProgressLine*>(context)->update(done, total, ProgressLine::Clock::now());
}

}  // namespace

std::string progress_text(std::uint64_t done, std::uint64_t total, double seconds, int columns)
{
    const int room = std::min(columns, MAX_COLUMNS) - 1;
    const int percent = total > 0 ? static_cast<int>(done * 100 / total) : 0;
    const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0.0;  // bytes a second
    char speed[32];
    std::snprintf(speed, sizeof speed, "%.1f MB/s", rate / 1e6);
    // Unknown until something has been done.
    const std::string left = rate > 0 ? clock_text(static_cast<double>(total - done) / rate) : "-:--";

    char text[3][96];
    std::snprintf(text[0], sizeof text[0], "%3d%%  %s  %s left", percent, speed, left.c_str());
    std::snprintf(text[1], sizeof text[1], "%3d%%  %s left", percent, left.c_str());
    std::snprintf(text[2], sizeof text[2], "%3d%%", percent);
    for (const char* candidate : text)
        if (static_cast<int>(std::char_traits<char>::length(candidate)) <= room)
            return candidate;
    return "";
}

ProgressLine::ProgressLine(int fd, Clock::time_point start)
    : enabled_(isatty(fd) == 1), start_(start), last_(start), hook_{report, this}
{
    if (enabled_) {
        shown_width = 0;
        shown_fd = fd;
    }
}

ProgressLine::~ProgressLine()
{
    if (!enabled_)
        return;
    erase_progress_line_async();
    shown_fd = -1;
}

void ProgressLine::update(std::uint64_t done, std::uint64_t total, Clock::time_point now)
{
    if (!enabled_ || total <= PROGRESS_MIN_INPUT || done >= total)
        return;
    if (drawn_ && now - last_ < PROGRESS_REDRAW_INTERVAL)
        return;
    drawn_ = true;
    last_ = now;
    const int fd = shown_fd;
    const int columns = terminal_columns(fd);
    // A terminal that became narrower has cut or moved what stood beyond its
    // width; blanks go no further than its last column but one.
    const int room = std::max(std::min(columns, MAX_COLUMNS) - 1, 0);
    const int old_width = std::min(static_cast<int>(shown_width), room);
    shown_width = old_width;
    const std::string text =
        progress_text(done, total, std::chrono::duration<double>(now - start_).count(), columns);
    if (text.empty()) {
        erase_progress_line_async();  // too narrow for anything
        return;
    }
    // Blanks cover what is left of a longer line before.
    const int width = std::max(static_cast<int>(text.size()), old_width);
    std::string line = "\r" + text;
    line.resize(static_cast<std::size_t>(width) + 1, ' ');
    shown_width = width;  // before the write, so that a signal during it erases the line
    write_all(fd, line.data(), line.size());
}

void erase_progress_line_async()
{
    const int fd = shown_fd;
    const int width = shown_width;
    if (fd < 0 || width <= 0)
        return;
    shown_width = 0;
    const int saved_errno = errno;
    write_all(fd, ERASE.data(), static_cast<std::size_t>(width) + 1);
    write_all(fd, "\r", 1);
    errno = saved_errno;
}
