/*
 * Runs a child with pipes on its standard streams and serves them at the same time: a thread feeds
 * standard input while the caller polls standard output and error until both have ended, so a full
 * pipe on one side cannot stall the other. After that the child is waited for and the feeder
 * joined. run_appending takes the same path with an open file in place of the output pipe.
 */
#include "piped_run.h"

#include <algorithm>
#include <csignal>
#include <memory>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "test_support.h"

namespace test {

namespace {

void make_pipe(int fds[2])
{
    // Close-on-exec matters for the parent's ends: a program that inherited the write end of its
    // own input would never see end of file.
    if (pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
}

// Writes the feed into the pipe and closes it; stops when the program has
// closed its end. SIGPIPE is held on this thread alone, so a write to a
// closed pipe fails instead of ending the tests.
void feed_pipe(int fd, const std::function<bool(Bytes&)>& feed)
{
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    Bytes piece;
    bool open = true;
    while (open && feed && feed(piece)) {
        // write may accept a part of the piece, so the rest is offered again from done.
        for (std::size_t done = 0; done < piece.size();) {
            const ssize_t n = write(fd, piece.data() + done, piece.size() - done);
            if (n <= 0) {
                open = false;
                break;
            }
            done += static_cast<std::size_t>(n);
        }
    }
    // This close is the program's end of file, also when there is no feed.
    close(fd);
}

}  // namespace

PipedRun run_piped(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
                   const PipedStreams& streams)
{
    const std::vector<std::string> command = wrapped_command(program, args);
    int in[2], out[2] = {-1, -1}, err[2];
    make_pipe(in);
    if (streams.stdout_fd < 0)
        make_pipe(out);
    make_pipe(err);
    const pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        // dup2 clears close-on-exec on the copies.
        dup2(in[0], 0);
        dup2(streams.stdout_fd >= 0 ? streams.stdout_fd : out[1], 1);
        dup2(err[1], 2);
        exec_command(command, cwd, streams.in_child);
    }
    // While the parent held a write end of the output pipes, the reads below would not report
    // their end.
    close(in[0]);
    if (out[1] >= 0)
        close(out[1]);
    close(err[1]);
    std::thread feeder(feed_pipe, in[1], streams.feed);

    PipedRun result;
    std::vector<pollfd> open_ends;
    if (out[0] >= 0)
        open_ends.push_back({out[0], POLLIN, 0});
    open_ends.push_back({err[0], POLLIN, 0});
    std::vector<unsigned char> buf(1 << 16);
    while (!open_ends.empty()) {
        // A failed poll, as when a signal interrupts it, is repeated.
        if (poll(open_ends.data(), open_ends.size(), -1) < 0)
            continue;
        for (std::size_t i = 0; i < open_ends.size();) {
            pollfd& end = open_ends[i];
            if (end.revents == 0) {
                ++i;
                continue;
            }
            // A hang-up without data also leads here; read then returns 0 and the end is closed.
            const ssize_t got = read(end.fd, buf.data(), buf.size());
            if (got <= 0) {
                close(end.fd);
                // Erasing moves the next entry to index i, so i stays as it is.
                open_ends.erase(open_ends.begin() + static_cast<std::ptrdiff_t>(i));
                continue;
            }
            const auto n = static_cast<std::size_t>(got);
            if (end.fd == err[0])
                result.err.append(reinterpret_cast<const char*>(buf.data()), n);
            else if (streams.sink)
                streams.sink(buf.data(), n);
            else
                result.out.insert(result.out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
            end.revents = 0;
            ++i;
        }
    }
    int wstatus = 0;
    rusage usage{};
    // wait4 gives the memory peak of this one child, not the largest among earlier children.
    wait4(pid, &wstatus, 0, &usage);
    feeder.join();
    if (WIFEXITED(wstatus))
        result.status = WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus))
        result.signal = WTERMSIG(wstatus);
    result.max_rss_kib = usage.ru_maxrss;
    return result;
}

std::function<bool(Bytes& piece)> feed_bytes(const Bytes& bytes)
{
    // The position is shared so that copies of the returned function continue from one place. The
    // bytes are held by reference and must outlive the feed.
    auto at = std::make_shared<std::size_t>(0);
    return [&bytes, at](Bytes& piece) {
        if (*at >= bytes.size())
            return false;
        // 100000 bytes go out as 65536 and then 34464.
        const std::size_t n = std::min<std::size_t>(bytes.size() - *at, 1 << 16);
        piece.assign(bytes.begin() + static_cast<std::ptrdiff_t>(*at), bytes.begin() + static_cast<std::ptrdiff_t>(*at + n));
        *at += n;
        return true;
    };
}

}  // namespace test

namespace test {

PipedRun run_appending(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
                       const std::string& log)
{
    // There is no O_CREAT, so the log must exist beforehand.
    const int fd = open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error("cannot open " + log);
    PipedStreams streams;
    streams.stdout_fd = fd;
    PipedRun result = run_piped(program, args, cwd, streams);
    close(fd);
    return result;
}

}  // namespace test
