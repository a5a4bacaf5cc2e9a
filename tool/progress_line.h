// The progress line of long runs: percent done and throughput on standard
// error, redrawn in place a few times a second and erased at the end. It shows
// only when standard error is a terminal and the input is large, so files,
// standard output and exit statuses never depend on it.
#pragma once

#include <chrono>
#include <cstdint>

#include "core/file_stream.h"

inline constexpr std::uint64_t PROGRESS_MIN_INPUT = 64u << 20;  // bytes

class ProgressLine {
public:
    ProgressLine();
    ~ProgressLine();  // erases the line if it was drawn
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    // The hook for the file streams; null when standard error is no terminal.
    const FileProgress* hook() const { return enabled_ ? &hook_ : nullptr; }

    void update(std::uint64_t done, std::uint64_t total);

private:
    using Clock = std::chrono::steady_clock;
    bool enabled_;
    bool drawn_ = false;
    int width_ = 0;
    Clock::time_point start_, last_;
    FileProgress hook_;
};
