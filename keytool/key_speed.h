// How fast a key's cipher runs on this machine: the key decides the rounds,
// F and the block length, and so the cost of every block. Encryption chains
// every block of a file to the last, so one file encrypts on one thread;
// decryption of a file runs on many. "All threads" is as many files (or
// pieces of one, in decryption) at once as the process may use cores.
#pragma once

#include "core/cipher_desc.h"

struct CipherSpeed {
    double encrypt_one = 0;  // bytes per second, on one thread
    double encrypt_all = 0;  // over `threads` threads, each with a chain of its own
    double decrypt_one = 0;
    double decrypt_all = 0;
    int threads = 1;
};

// Measures the engine of the cipher for a few tens of milliseconds in all;
// false when memory runs out.
bool measure_speed(const CipherDesc& desc, int threads, CipherSpeed& out);

// Encryption on one thread alone, shorter, for comparing many keys.
bool measure_encrypt_speed(const CipherDesc& desc, double& bytes_per_second);
