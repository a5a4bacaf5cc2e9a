/*
 * Reads and writes byte ranges at explicit offsets with pread and pwrite, which leave the
 * descriptor's file position alone, so threads can share one descriptor. A stream is tested with
 * positioned first; the transfers then loop until the whole range is moved or fail. Each transfer
 * asks an optional process-wide hook once, before its first system call. StreamWriteback serves
 * sequential stdio output instead, starting writeback of what has accumulated.
 */
#include "positioned_io.h"

#include <atomic>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::atomic<PositionedIoHook> io_hook{nullptr};
std::atomic<void*> io_hook_context{nullptr};

bool hook_allows(bool writing, std::uint64_t offset)
{
    const PositionedIoHook hook = io_hook.load();
    return !hook || hook(io_hook_context.load(), writing, offset);
}

}  // namespace

bool positioned(std::FILE* stream, bool writing)
{
    const int fd = fileno(stream);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    const int flags = fcntl(fd, F_GETFL);
    // On Linux, pwrite to an O_APPEND descriptor appends whatever the offset, so pieces would land
    // in completion order.
    return flags >= 0 && !(writing && (flags & O_APPEND) != 0);
}

bool read_at(int fd, unsigned char* p, std::size_t n, std::uint64_t offset)
{
    if (!hook_allows(false, offset))
        return false;
    while (n > 0) {
        const ssize_t got = pread(fd, p, n, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR)
            continue;
        // Zero means the file ended before n bytes arrived, which fails like an error; p may
        // already be partly filled.
        if (got <= 0)
            return false;
        p += got;
        n -= static_cast<std::size_t>(got);
        offset += static_cast<std::uint64_t>(got);
    }
    return true;
}

bool ends_at(int fd, std::uint64_t offset)
{
    if (!hook_allows(false, offset))
        return false;
    unsigned char byte;
    for (;;) {
        const ssize_t got = pread(fd, &byte, 1, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR)
            continue;
        // Zero bytes means offset is at or past the end; a read error gives false, like a byte
        // found.
        return got == 0;
    }
}

bool write_at(int fd, const unsigned char* p, std::size_t n, std::uint64_t offset)
{
    if (!hook_allows(true, offset))
        return false;
    while (n > 0) {
        const ssize_t put = pwrite(fd, p, n, static_cast<off_t>(offset));
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return false;
        p += put;
        n -= static_cast<std::size_t>(put);
        offset += static_cast<std::uint64_t>(put);
    }
    return true;
}

void start_writeback(int fd, std::uint64_t offset, std::uint64_t n)
{
#if defined(__linux__) && defined(SYNC_FILE_RANGE_WRITE)
    (void)sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(n), SYNC_FILE_RANGE_WRITE);
#else
    (void)fd;
    (void)offset;
    (void)n;
#endif
}

namespace {

// Large enough that the calls cost nothing beside the writes.
constexpr std::uint64_t WRITEBACK_BYTES = 8u << 20;

}  // namespace

StreamWriteback::StreamWriteback(std::FILE* out) : out_(out)
{
    if (!positioned(out, true))
        return;
    const off_t at = ftello(out);
    if (at >= 0) {
        fd_ = fileno(out);
        from_ = static_cast<std::uint64_t>(at);
    }
}

void StreamWriteback::wrote(std::size_t bytes)
{
    if (fd_ < 0)
        return;
    pending_ += bytes;
    // The flush hands stdio's buffered bytes to the kernel before their range is named. If it
    // fails, pending_ is kept and the next call retries the larger range. With 3 MiB writes, the
    // third call reaches 9 MiB and starts all nine.
    if (pending_ < WRITEBACK_BYTES || std::fflush(out_) != 0)
        return;
    start_writeback(fd_, from_, pending_);
    from_ += pending_;
    pending_ = 0;
}

void set_positioned_io_hook(PositionedIoHook hook, void* context)
{
    // Stored before the hook, because hook_allows loads the hook first: a thread that sees the new
    // hook also finds its context.
    io_hook_context.store(context);
    io_hook.store(hook);
}
