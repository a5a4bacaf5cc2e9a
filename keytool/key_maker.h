// Making a key: random candidates, drawn until one passes the quality test
// on its own samples (those that check takes, from the key's bytes) and then
// again on a second, independent set drawn from a seed of the random source.
// The test stops early on a weak candidate, so the weak ones cost little.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "key_quality.h"

inline constexpr std::size_t DEFAULT_KEY_BYTES = 32;
inline constexpr std::size_t MIN_KEY_BYTES = 16;
inline constexpr std::size_t MAX_KEY_BYTES = 4096;
// About one random key in ten passes; a run that meets this many weak ones
// in a row has a broken source.
inline constexpr int MAX_CANDIDATES = 1000;
// How long `new --fast` times candidates before it tests the fastest, in
// seconds.
inline constexpr double FAST_SEARCH_SECONDS = 10;

// Fills the bytes with random ones; false when the source fails. The program
// passes system_random (cli/system_random.h).
using RandomSource = std::function<bool(unsigned char* bytes, std::size_t length)>;

struct KeyPlan {
    std::size_t bytes = DEFAULT_KEY_BYTES;
    int threads = 1;         // of the quality test
    double fast_seconds = 0;  // 0: the first good key; else the fastest to encrypt of the candidates of this time
};

struct MadeKey {
    std::vector<unsigned char> key;
    KeyQuality quality;       // on the key's own samples, as check measures it
    KeyQuality confirmation;  // on the second set of samples
    int candidates = 0;       // drawn, the good one included
    int tested = 0;           // of them tested: all but with --fast, where only the fastest are
    double encrypt_speed = 0;  // bytes per second on one thread, measured by the search for a fast key
};

enum class MakeResult {
    DONE,
    NO_RANDOM,      // the source failed
    OUT_OF_MEMORY,
    NONE_PASSED,    // MAX_CANDIDATES candidates were weak
};

// The candidates dropped are cleared from memory; the caller clears
// out.key once it is written.
MakeResult make_key(const RandomSource& source, const KeyPlan& plan, MadeKey& out);
