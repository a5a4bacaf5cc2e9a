// The twelve keys that the benchmarks measure: short texts, so that anyone
// can make the same key files ("A bench key" ... "L bench key", no line
// feed). Their first bytes differ, and the first byte seeds the whole state,
// so the twelve ciphers differ in shape: blocks of 8 to 124 bytes, 13 to 127
// steps, 2 or 8 passes, trees of 11 to 31 leaves.
#pragma once

#include <string>

inline constexpr int BENCH_KEY_COUNT = 12;

inline std::string bench_key_text(int index)
{
    return std::string(1, static_cast<char>('A' + index)) + " bench key";
}
