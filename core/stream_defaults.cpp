#include "stream_defaults.h"

#include <algorithm>
#include <cmath>

int decrypt_workers(const StreamCost& cost, bool positioned, int most)
{
    const double serial = positioned ? cost.write : std::max(cost.read, cost.write);
    const double each = positioned ? cost.read + cost.cipher + cost.write : cost.cipher;
    if (serial <= 0)
        return most;
    const double wanted = std::ceil(each / serial);
    return wanted >= most ? most : std::max(1, static_cast<int>(wanted));
}

bool encrypt_overlap_pays(const StreamCost& cost)
{
    // The overlap saves the reads and writes and costs moving every piece
    // between the cores' caches.
    return ENCRYPT_OVERLAP_SHARE * (cost.read + cost.write) >= cost.cipher;
}
