/*
 * Asks the scheduler first, then sysconf, and settles for one core when both fail.
 */
#include "usable_cores.h"

#include <algorithm>

#include <sched.h>
#include <unistd.h>

int usable_cores()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        return std::max(1, CPU_COUNT(&set));
    // Reached, for one, when the kernel's mask outgrows cpu_set_t.
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<int>(std::min<long>(online, CPU_SETSIZE)) : 1;
}
