#include "code_memory.h"

#include <cstring>

#include "engine/compiler/native_code.h"

#include <sys/mman.h>
#include <unistd.h>

namespace {
bool refused = false;
}

bool map_code(const unsigned char* bytes, std::size_t size, CodeMemory& out)
{
    out = {nullptr, 0};
    if (refused || size == 0)
        return false;
    const long page = sysconf(_SC_PAGESIZE);
    const std::size_t unit = page > 0 ? static_cast<std::size_t>(page) : 4096u;
    // Rounds up to whole pages: with 4096-byte pages, 5000 bytes map 8192. This rounded size is
    // what unmap_code later needs.
    const std::size_t mapped = (size + unit - 1) / unit * unit;
    void* pages = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED)
        return false;
    std::memcpy(pages, bytes, size);
    if (mprotect(pages, mapped, PROT_READ | PROT_EXEC) != 0) {
        munmap(pages, mapped);
        return false;
    }
    out = {pages, mapped};
    return true;
}

void unmap_code(CodeMemory& memory)
{
    if (memory.pages)
        munmap(memory.pages, memory.size);
    // Forgetting the pages makes a second call do nothing.
    memory = {nullptr, 0};
}

void refuse_code_mapping(bool refuse)
{
    refused = refuse;
}

bool map_generated(const unsigned char* image, std::size_t data_size, std::size_t code_length,
                   const NativeCounts& counts, NativeCode& out)
{
    CodeMemory memory;
    if (!map_code(image, data_size + code_length, memory))
        return false;
    out.pages = memory.pages;
    out.mapped = memory.size;
    out.entry = static_cast<unsigned char*>(memory.pages) + data_size;
    out.counts = counts;
    out.counts.code_bytes = static_cast<int>(code_length);
    return true;
}
