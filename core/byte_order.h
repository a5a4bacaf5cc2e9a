// Words in files are little-endian on every host: byte 4j of a block is the
// least significant byte of word j. Portable code turns bytes into words and
// back only through these helpers and never casts a buffer; only the
// engine's generated x86-64 code takes the bytes as words, which on that
// little-endian processor they are.
#pragma once

#include <cstddef>
#include <cstdint>

inline std::uint32_t load32_le(const unsigned char* p)
{
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

inline void store32_le(unsigned char* p, std::uint32_t w)
{
    p[0] = static_cast<unsigned char>(w);
    p[1] = static_cast<unsigned char>(w >> 8);
    p[2] = static_cast<unsigned char>(w >> 16);
    p[3] = static_cast<unsigned char>(w >> 24);
}

// A block of `words` words from its bytes, and back.
inline void load_block(std::uint32_t* block, const unsigned char* bytes, int words)
{
    for (int j = 0; j < words; ++j)
        block[j] = load32_le(bytes + 4 * static_cast<std::size_t>(j));
}

inline void store_block(unsigned char* bytes, const std::uint32_t* block, int words)
{
    for (int j = 0; j < words; ++j)
        store32_le(bytes + 4 * static_cast<std::size_t>(j), block[j]);
}
