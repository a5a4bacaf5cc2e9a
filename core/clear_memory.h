// Clearing memory that held a key or what was derived from it (the key
// stream, the round keys, the generated code's tables) before it is given
// back, so that no later allocation, crash dump or debugger finds it there.
#pragma once

#include <cstddef>

// Sets the bytes to zero with a store that the compiler may not drop, even
// where the memory is never read again.
void clear_memory(void* p, std::size_t bytes);
