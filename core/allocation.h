// The core's one seam to the heap. Every owned array of the core and of the
// engine comes from core_alloc, so tests can make any allocation fail and
// check that nothing leaks and nothing half-built survives. What it hands out
// holds the cipher (round keys, tables, programs), so core_free clears it
// before giving it back.
#pragma once

#include <cstddef>

// Zeroed memory for count elements of size bytes each, or null.
[[nodiscard]] void* core_alloc(std::size_t count, std::size_t size);
void core_free(void* p);  // clears the memory (or unmaps it), then releases it; tolerates null

// For tests: the allocation `remaining` calls from now, and every one after
// it, fails. A negative value lets every allocation through again.
void fail_allocation_after(long remaining);
