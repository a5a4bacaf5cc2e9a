// The word-major layout of the generated AVX2 decryption: word w of the
// block in lane l at index w * lanes + l, lanes a multiple of 8.
#pragma once

#include <cstdint>

// in gets the m blocks (m <= lanes) at src, held as little-endian bytes of
// `words` words each; the lanes without a block get zeros.
void blocks_to_lanes(const unsigned char* src, int words, int lanes, int m, std::uint32_t* in);

// Plain block l, for l < m, at dst: lane l of out xor the stored block
// before it, which is `first` (the block's bytes) for lane 0 and the block
// at src + (l - 1) blocks for the others. Nothing after the m blocks at dst
// is written.
void lanes_to_blocks(const std::uint32_t* out, const unsigned char* src, const unsigned char* first, int words,
                     int lanes, int m, unsigned char* dst);
