// The small pieces that every block loop of the file streams shares: the
// chunk buffers and the whole reads and writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "allocation.h"
#include "file_result.h"

struct CoreFree {
    void operator()(unsigned char* p) const { core_free(p); }
};
using StreamBuffer = std::unique_ptr<unsigned char[], CoreFree>;

inline StreamBuffer alloc_stream_buffer(std::size_t bytes)
{
    return StreamBuffer(static_cast<unsigned char*>(core_alloc(bytes, 1)));
}

inline bool read_exact(std::FILE* in, unsigned char* p, std::size_t n)
{
    return std::fread(p, 1, n, in) == n;
}

// The input ends where its measured length said.
inline bool at_end(std::FILE* in)
{
    return std::fgetc(in) == EOF && std::ferror(in) == 0;
}

inline bool write_exact(std::FILE* out, const unsigned char* p, std::size_t n)
{
    return std::fwrite(p, 1, n, out) == n;
}

inline void report_progress(const FileProgress* progress, std::uint64_t done, std::uint64_t total)
{
    if (progress)
        progress->report(progress->context, done, total);
}
