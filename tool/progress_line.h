// The progress line of long runs: percent done, throughput and time left on
// standard error, redrawn in place at most four times a second, fitted to the
// terminal's width so that it never wraps, and erased at the end. It shows
// only when standard error is a terminal and the input is large, so files,
// standard output and exit statuses never depend on it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include <unistd.h>

#include "core/file_stream.h"

inline constexpr std::uint64_t PROGRESS_MIN_INPUT = 64u << 20;  // bytes
inline constexpr std::chrono::milliseconds PROGRESS_REDRAW_INTERVAL{250};

// The text of the line after `seconds` with `done` of `total` bytes processed,
// for a terminal `columns` wide: " 42%  812.3 MB/s  0:12 left", without the
// speed and then without the time left where the whole does not fit in
// columns - 1 characters (the last column stays free, so the cursor never
// moves to the next line), empty where not even the percent fits.
std::string progress_text(std::uint64_t done, std::uint64_t total, double seconds, int columns);

// The line of one run. At most one is alive at a time: erase_progress_line_async
// reaches it through the process's single record of what is shown.
class ProgressLine {
public:
    using Clock = std::chrono::steady_clock;

    // Draws on `fd` when it is a terminal; the run started at `start`.
    explicit ProgressLine(int fd = STDERR_FILENO, Clock::time_point start = Clock::now());
    ~ProgressLine();  // erases the line if it is shown
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    // The hook for the file streams; null when the line is off.
    const FileProgress* hook() const { return enabled_ ? &hook_ : nullptr; }

    // Redraws the line for `done` of `total` bytes at `now`, unless the input
    // is small, the run is complete or the last redraw is less than
    // PROGRESS_REDRAW_INTERVAL ago.
    void update(std::uint64_t done, std::uint64_t total, Clock::time_point now);

private:
    bool enabled_;
    bool drawn_ = false;
    Clock::time_point start_, last_;
    FileProgress hook_;
};

// Erases the progress line with write(2) if one is shown, else does nothing;
// a second call does nothing either. Async-signal-safe (it calls write(2)
// alone, on text prepared beforehand, and keeps errno), so a signal handler
// may call it before the program ends; the line's destructor calls it too.
void erase_progress_line_async();
