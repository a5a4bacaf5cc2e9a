// The start of the harnesses that look at what a run printed: standard
// output goes to a temporary file before the first input
// (fuzz_support.h).
#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::capture_stdout();
    return 0;
}
