// Whether the processor has the AVX-512 instructions that the 16-lane code
// takes (F, BW, DQ, VL) and the operating system saves the state they need
// (the mask registers and all 512 bits of the 32 vector registers). A
// processor or an emulator whose CPUID says no gets no such code to run.
#pragma once

bool avx512_usable();

// Whether, beside that, the processor has VBMI2's double shifts
// (vpshldvd), which take R in four instructions for five.
bool vbmi2_usable();
