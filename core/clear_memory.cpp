/*
 * Zeroes a buffer through explicit_bzero; null or zero length does nothing.
 */
#include "clear_memory.h"

#include <string.h>

void clear_memory(void* p, std::size_t bytes)
{
    if (p && bytes > 0)
        explicit_bzero(p, bytes);
}
