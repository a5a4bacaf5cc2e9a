// Which instruction sets the processor offers and the operating system
// saves the state of. Read from the table that the C library fills once at
// start-up where it keeps one: asking the processor itself (CPUID) costs
// several microseconds a question in a virtual machine, and the compiler's
// own feature check asks a dozen questions at every start of a program.
#pragma once

enum class CpuFeature {
    AVX2,
    BMI,   // BMI1 and BMI2
    AVX512,  // F, DQ, BW and VL, with the mask registers and all 32 vector registers saved
    AVX512_VBMI2,  // AVX512 and VBMI2 (the double shifts)
};

bool cpu_has(CpuFeature feature);
