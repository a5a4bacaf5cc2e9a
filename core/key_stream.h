// The key-seeded number generator: an additive lagged-Fibonacci generator of
// 55 words whose state is filled and folded from every byte of a key file.
// Every constant and every order of operations here is part of the cipher's
// definition: a change gives every key another cipher.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

inline constexpr std::uint32_t KEY_SEED_OFFSET = 0x2545F491u;
inline constexpr std::uint32_t KEY_SEED_MULTIPLIER = 22695477u;
inline constexpr int KEY_STATE_WORDS = 55;

struct KeyStream {
    std::uint32_t state[KEY_STATE_WORDS];
    int index;  // position written by the most recent draw; 0 after seeding
};

// Reads the key from the stream's current position to its end (or to a read
// error) and resets the whole generator. Does not close the stream. Returns
// the number of key bytes read, which a pipe cannot tell otherwise.
std::uint64_t seed_from_key(KeyStream& ks, std::FILE* key);

// The same seeding from a key held in memory.
void seed_from_bytes(KeyStream& ks, const unsigned char* key, std::size_t length);

std::uint32_t draw32(KeyStream& ks);
std::uint32_t draw30(KeyStream& ks);  // low 30 bits of the next draw
