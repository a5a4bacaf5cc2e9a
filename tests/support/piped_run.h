// Running a program with pipes on its standard streams: standard input fed
// by the test, standard output and standard error read apart, and what the
// run cost in memory.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace test {

using Bytes = std::vector<unsigned char>;

struct PipedRun {
    int status = -1;  // exit status, or -1 when the program did not exit normally
    int signal = 0;   // the signal that ended it, or 0
    Bytes out;        // standard output, unless a sink took it
    std::string err;  // standard error
    long max_rss_kib = 0;  // the peak resident memory of the program, as the system counted it
};

struct PipedStreams {
    // Fills the next piece of standard input; false at its end. Null: an
    // empty pipe.
    std::function<bool(Bytes& piece)> feed;
    // Standard output: a descriptor given to the program as it is (a file
    // opened for appending, say) when >= 0, else a pipe whose bytes go to
    // `sink` or, without one, into PipedRun::out.
    int stdout_fd = -1;
    std::function<void(const unsigned char* p, std::size_t n)> sink;
    // Runs in the new process just before the program.
    std::function<void()> in_child;
};

// Runs the program (inside the CIPHER_TEST_WRAPPER, as run() does) in the
// folder cwd and waits for its end.
PipedRun run_piped(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
                   const PipedStreams& streams);

// Runs the program with standard output appended to the file log, as the
// shell's ">> log" sets it up.
PipedRun run_appending(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
                       const std::string& log);

// A feed of the bytes, in pieces.
std::function<bool(Bytes& piece)> feed_bytes(const Bytes& bytes);

}  // namespace test
