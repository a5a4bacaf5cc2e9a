/*
 * Wraps calloc and free behind a countdown that can make allocations fail on demand.
 */
#include "allocation.h"

#include <cstdlib>

namespace {
long allocations_left = -1;
}

void* core_alloc(std::size_t count, std::size_t size)
{
    if (allocations_left == 0)
        return nullptr;
    if (allocations_left > 0)
        --allocations_left;
    // A zero count or size becomes 1, so null means failure even for an empty array.
    return std::calloc(count == 0 ? 1 : count, size == 0 ? 1 : size);
}

void core_free(void* p)
{
    std::free(p);
}

void fail_allocation_after(long remaining)
{
    allocations_left = remaining;
}
