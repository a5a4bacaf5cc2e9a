#include "stream_defaults.h"

#include <algorithm>

int decrypt_workers(const StreamCost& cost, bool positioned, int most)
{
    const double serial = positioned ? cost.write : std::max(cost.read, cost.write);
    const double each = positioned ? cost.read + cost.cipher + cost.write : cost.cipher;
    if (serial <= 0)
        return most;
    const double ratio = each / serial;
    if (ratio >= most)
        return most;
    // Rounded up without the maths library, which the programs do not load.
    const int whole = static_cast<int>(ratio);
    return std::max(1, whole < ratio ? whole + 1 : whole);
}

bool encrypt_overlap_pays(const StreamCost& cost)
{
    // The overlap saves the reads and writes and costs moving every piece
    // between the cores' caches.
    return ENCRYPT_OVERLAP_SHARE * (cost.read + cost.write) >= cost.cipher;
}
