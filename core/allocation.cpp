#include "allocation.h"

#include <cstddef>
#include <cstdlib>

#include <sys/mman.h>

#include "clear_memory.h"

namespace {

long allocations_left = -1;

// Every block starts with its length, so that core_free can clear it all, and
// with where it came from; the header keeps the alignment that the heap gives.
struct alignas(std::max_align_t) BlockHeader {
    std::size_t bytes;
    bool mapped;
};

// From this size on (header included) a block is mapped from the system on
// its own and unmapped when freed: its pages are zero when mapped and the
// system drops them when unmapped, so neither zeroing nor clearing touches
// pages that the block never used. A small file's run had 60 of its 141 page
// faults (a key of 2 words 476 of them) from zeroing and clearing such pages
// of the stream buffers, programs and code plans, each of which is made once
// in a run. A process that makes the same large blocks again and again pays
// their faults at every use instead (codegen_bench: some 60 us more for an
// engine). The address sanitizer checks the bounds of heap blocks only: its
// builds take every block from the heap.
#if defined(__SANITIZE_ADDRESS__)
#define CIPHER_HEAP_BLOCKS_ONLY
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CIPHER_HEAP_BLOCKS_ONLY
#endif
#endif
#ifdef CIPHER_HEAP_BLOCKS_ONLY
constexpr std::size_t MAPPED_BYTES = static_cast<std::size_t>(-1);
#else
constexpr std::size_t MAPPED_BYTES = 64 * 1024;
#endif

// The header and bytes behind it, or null when the test's failure or the
// size says so.
BlockHeader* new_block(std::size_t count, std::size_t size)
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
    BlockHeader* header = nullptr;
    const bool mapped = sizeof(BlockHeader) + bytes >= MAPPED_BYTES;
    if (mapped) {
        void* pages = mmap(nullptr, sizeof(BlockHeader) + bytes, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (pages == MAP_FAILED)
            return nullptr;
        header = static_cast<BlockHeader*>(pages);
    } else {
        header = static_cast<BlockHeader*>(std::calloc(1, sizeof(BlockHeader) + bytes));
        if (!header)
            return nullptr;
    }
    header->bytes = bytes;
    header->mapped = mapped;
    return header;
}

}  // namespace

void* core_alloc(std::size_t count, std::size_t size)
{
    BlockHeader* header = new_block(count, size);
    return header ? header + 1 : nullptr;
}

void core_free(void* p)
{
    if (!p)
        return;
    BlockHeader* header = static_cast<BlockHeader*>(p) - 1;
    const std::size_t total = sizeof(BlockHeader) + header->bytes;
    if (header->mapped) {
        munmap(header, total);  // the system drops the pages: nothing to clear
        return;
    }
    clear_memory(header, total);
    std::free(header);
}

void fail_allocation_after(long remaining)
{
    allocations_left = remaining;
}
