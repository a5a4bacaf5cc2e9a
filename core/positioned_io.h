// Reads and writes at given offsets of a file's descriptor, for threads that
// share one input and one output and each move their own pieces, and the
// seam through which tests make them fail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// True when the stream is a regular file whose descriptor may be read
// (`writing` false) or written (`writing` true) at any offset: not a pipe, a
// device or a stream without a descriptor, and for writing not opened for
// appending, where every write lands at the end whatever its offset.
bool positioned(std::FILE* stream, bool writing);

// Exactly n bytes at offset; false on an error or when the file ends before.
bool read_at(int fd, unsigned char* p, std::size_t n, std::uint64_t offset);
// The file ends at offset: nothing can be read there.
bool ends_at(int fd, std::uint64_t offset);
// All n bytes at offset; false on an error (a full disk).
bool write_at(int fd, const unsigned char* p, std::size_t n, std::uint64_t offset);

// Asks the system to start writing n bytes from offset to the disk without
// waiting for it, so that the final sync finds little left. Does nothing
// where the system has no such call; a refusal changes nothing either.
void start_writeback(int fd, std::uint64_t offset, std::uint64_t n);

// Starts the write-back of what a stream writes, every few MiB, when the
// stream is a regular file: start_writeback for streams written in order.
class StreamWriteback {
public:
    explicit StreamWriteback(std::FILE* out);
    void wrote(std::size_t bytes);

private:
    std::FILE* out_;
    int fd_ = -1;
    std::uint64_t from_ = 0;     // the first byte not yet handed to the system
    std::uint64_t pending_ = 0;  // the bytes written after it
};

// For tests: called before each read_at, ends_at and write_at, on whichever
// thread makes it, with the call's offset; when it returns false the call
// fails as an error of the disk would. The hook may change the file first.
// Null lets every call through.
using PositionedIoHook = bool (*)(void* context, bool writing, std::uint64_t offset);
void set_positioned_io_hook(PositionedIoHook hook, void* context);
