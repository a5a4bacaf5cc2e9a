// Making a key: random candidates, drawn until one passes the quality test.
// The test stops early on a weak candidate, so the weak ones cost little.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "key_quality.h"

inline constexpr std::size_t DEFAULT_KEY_BYTES = 32;
inline constexpr std::size_t MIN_KEY_BYTES = 16;
inline constexpr std::size_t MAX_KEY_BYTES = 4096;
// About one random key in seven passes; a run that meets this many weak ones
// in a row has a broken source.
inline constexpr int MAX_CANDIDATES = 1000;

// Fills the bytes with random ones; false when the source fails. The program
// passes system_random (cli/system_random.h).
using RandomSource = std::function<bool(unsigned char* bytes, std::size_t length)>;

struct MadeKey {
    std::vector<unsigned char> key;
    KeyQuality quality;
    int candidates;  // drawn, the good one included
};

enum class MakeResult {
    DONE,
    NO_RANDOM,      // the source failed
    OUT_OF_MEMORY,
    NONE_PASSED,    // MAX_CANDIDATES candidates were weak
};

// The weak candidates are cleared from memory; the caller clears out.key
// once it is written.
MakeResult make_key(const RandomSource& source, std::size_t bytes, MadeKey& out);
