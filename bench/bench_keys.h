// The twelve keys that the benchmarks measure: short texts, so that anyone
// can make the same key files ("A bench key" ... "L bench key", no line
// feed). Their first bytes differ, and the first byte seeds the whole state,
// so the twelve ciphers differ in shape: blocks of 8 to 124 bytes, 13 to 127
// steps, 2 or 8 passes, trees of 11 to 31 leaves.
#pragma once

#include <random>
#include <string>
#include <vector>

inline constexpr int BENCH_KEY_COUNT = 12;

inline std::string bench_key_text(int index)
{
    return std::string(1, static_cast<char>('A' + index)) + " bench key";
}

// A held-out key: 1 to 256 bytes, its length and its bytes drawn from the
// benchmark's generator, which the benchmark seeds with a seed it prints.
inline std::vector<unsigned char> held_out_key(std::mt19937& rng)
{
    std::vector<unsigned char> key(1 + rng() % 256);
    for (auto& b : key)
        b = static_cast<unsigned char>(rng());
    return key;
}
