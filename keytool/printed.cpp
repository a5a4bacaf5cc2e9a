/*
 * Formats through a stack buffer; vsnprintf returns the untruncated length, so the copy is clamped
 * to what the buffer holds.
 */
#include "printed.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

std::string printed(const char* format, ...)
{
    char buffer[512];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    return n > 0 ? std::string(buffer, std::min(static_cast<std::size_t>(n), sizeof buffer - 1)) : std::string();
}
