// The emitted diffusion test: a C program that keeps worker threads
// encrypting pseudo-random blocks with the cipher's E, flips every input bit
// in turn, and reports how many output bits changed and the entropy of the
// output bytes. It builds with POSIX threads or, with _WIN32, Windows threads.
#pragma once

#include <cstdio>

#include "core/cipher_desc.h"

// The whole test source: header, tables P and K, the counters, F, E, the
// worker and main. The output writer of options -t and -T.
void write_test_file(std::FILE* out, const CipherDesc& desc);

// The platform block, the counter type and the worker's record ThreadArg.
void write_test_header(std::FILE* out);

// BitCount, CountDiff over a block of `words` words, and InitRand.
void write_test_counters(std::FILE* out, int words);

// The worker ProcessThread over blocks of `words` words, and main.
void write_test_main(std::FILE* out, int words);
