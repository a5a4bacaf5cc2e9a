#include "allocation.h"

#include <cstddef>
#include <cstdlib>

#include "clear_memory.h"

namespace {

long allocations_left = -1;

// Every block starts with its length, so that core_free can clear it all; the
// header keeps the alignment that the heap gives.
struct alignas(std::max_align_t) BlockHeader {
    std::size_t bytes;
};

}  // namespace

void* core_alloc(std::size_t count, std::size_t size)
{
    if (allocations_left == 0)
        return nullptr;
    if (allocations_left > 0)
        --allocations_left;
    count = count == 0 ? 1 : count;
    size = size == 0 ? 1 : size;
    if (count > (static_cast<std::size_t>(-1) - sizeof(BlockHeader)) / size)
        return nullptr;
    const std::size_t bytes = count * size;
    auto* header = static_cast<BlockHeader*>(std::calloc(1, sizeof(BlockHeader) + bytes));
    if (!header)
        return nullptr;
    header->bytes = bytes;
    return header + 1;
}

void core_free(void* p)
{
    if (!p)
        return;
    BlockHeader* header = static_cast<BlockHeader*>(p) - 1;
    clear_memory(header, sizeof(BlockHeader) + header->bytes);
    std::free(header);
}

void fail_allocation_after(long remaining)
{
    allocations_left = remaining;
}
