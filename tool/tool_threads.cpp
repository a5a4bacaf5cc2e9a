/*
 * Turns a setting string into a thread count, falling back to the cores the scheduler grants when
 * the string is not a plain positive number.
 */
#include "tool_threads.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include <sched.h>
#include <unistd.h>

namespace {

// The cores in the process's affinity mask; the online cores when the mask
// cannot be had.
int available_cores()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    // Fails with EINVAL where the kernel's mask is larger than the fixed-size cpu_set_t.
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        return std::max(1, CPU_COUNT(&set));
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<int>(std::min<long>(online, MAX_THREADS)) : 1;
}

}  // namespace

FileThreads tool_threads(const char* setting)
{
    // strtol alone would also accept leading blanks and a sign, as in "+4".
    if (setting && *setting >= '0' && *setting <= '9') {
        char* end = nullptr;
        errno = 0;
        const long value = std::strtol(setting, &end, 10);
        // "8x" and "0" fall through to the default; "100" gives 64.
        if (*end == '\0' && value >= 1)
            return {errno == ERANGE || value > MAX_THREADS ? MAX_THREADS : static_cast<int>(value), 0, true};
    }
    return {std::min(available_cores(), DEFAULT_THREAD_CAP), 0, false};
}
