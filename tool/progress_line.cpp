#include "progress_line.h"

#include <cstdio>

#include <unistd.h>

namespace {

constexpr auto REDRAW_INTERVAL = std::chrono::milliseconds(250);

void report(void* context, std::uint64_t done, std::uint64_t total)
{
    static_cast<ProgressLine*>(context)->update(done, total);
}

}  // namespace

ProgressLine::ProgressLine()
    : enabled_(isatty(STDERR_FILENO) == 1), start_(Clock::now()), last_(start_), hook_{report, this}
{
}

ProgressLine::~ProgressLine()
{
    if (drawn_)
        std::fprintf(stderr, "\r%*s\r", width_, "");
}

void ProgressLine::update(std::uint64_t done, std::uint64_t total)
{
    if (total <= PROGRESS_MIN_INPUT || done >= total)
        return;
    const Clock::time_point now = Clock::now();
    if (drawn_ && now - last_ < REDRAW_INTERVAL)
        return;
    last_ = now;
    const double seconds = std::chrono::duration<double>(now - start_).count();
    const double rate = seconds > 0 ? static_cast<double>(done) / seconds / 1e6 : 0.0;
    const int percent = static_cast<int>(done * 100 / total);
    const int written = std::fprintf(stderr, "\r%3d%%  %.1f MB/s ", percent, rate);
    if (written > width_)
        width_ = written;
    drawn_ = true;
}
