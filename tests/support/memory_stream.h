// Streams over memory: one that reads given bytes, and one that collects what
// is written to it.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

namespace test {

using Bytes = std::vector<unsigned char>;

// A stream that reads the bytes, which must outlive it; null when the C
// library cannot make one.
std::FILE* open_reader(Bytes& bytes);

class MemoryWriter {
public:
    MemoryWriter();  // stream() is null when the C library cannot make one
    ~MemoryWriter();
    MemoryWriter(const MemoryWriter&) = delete;
    MemoryWriter& operator=(const MemoryWriter&) = delete;
    std::FILE* stream() const { return stream_; }
    Bytes take();  // closes the stream and returns what was written

private:
    std::FILE* stream_ = nullptr;
    char* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace test
