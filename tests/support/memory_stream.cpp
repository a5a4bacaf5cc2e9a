/*
 * Wraps the C library's memory streams; the writer's data and size are settled once its stream is
 * closed, so take() closes before it copies.
 */
#include "memory_stream.h"

#include <cstdlib>

namespace test {

std::FILE* open_reader(Bytes& bytes)
{
    static unsigned char nothing;
    return fmemopen(bytes.empty() ? &nothing : bytes.data(), bytes.size(), "rb");
}

MemoryWriter::MemoryWriter()
{
    stream_ = open_memstream(&data_, &size_);
}

MemoryWriter::~MemoryWriter()
{
    if (stream_)
        std::fclose(stream_);
    std::free(data_);
}

Bytes MemoryWriter::take()
{
    if (stream_)
        std::fclose(stream_);
    // Keeps the destructor from closing the stream a second time.
    stream_ = nullptr;
    return Bytes(data_, data_ + size_);
}

}  // namespace test
