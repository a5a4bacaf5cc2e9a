// How many cores the process may run on, for the programs that share their
// work out over threads.
#pragma once

// The cores in the process's affinity mask; the online cores when the mask
// cannot be had; at least 1.
int usable_cores();
