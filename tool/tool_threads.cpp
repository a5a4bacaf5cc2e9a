/*
 * Parses a thread setting strictly, else falls back to a capped core count.
 */
#include "tool_threads.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "cli/usable_cores.h"

FileThreads tool_threads(const char* setting)
{
    // strtol alone would take " 4" or "+4"; the digit test sends them to the default.
    if (setting && *setting >= '0' && *setting <= '9') {
        char* end = nullptr;
        errno = 0;
        const long value = std::strtol(setting, &end, 10);
        // "8x" and "0" fall through too.
        if (*end == '\0' && value >= 1)
            return {errno == ERANGE || value > MAX_THREADS ? MAX_THREADS : static_cast<int>(value), 0, true};
    }
    return {std::min(usable_cores(), DEFAULT_THREAD_CAP), 0, false};
}
