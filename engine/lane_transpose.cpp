/*
 * Turns consecutive blocks into the word-major arrays that lane code works on, and turns the
 * results back into chained plain blocks. With AVX2 both directions move squares of 8 blocks by 8
 * words through one in-register transpose, and words beyond the last multiple of 8 form a short
 * group. Near the end of a buffer, masks keep a short group from reaching past the last block.
 * Without AVX2, plain loops give the same layout one word at a time. Going back, each block is
 * xored with the stored block before it, so src must still hold its bytes while dst is written,
 * and the two must not overlap.
 */
#include "lane_transpose.h"

#include <cstddef>

#if defined(__AVX2__)

#include <immintrin.h>

namespace {

// Rows of 8 words become columns.
inline void transpose8(__m256i r[8])
{
    // The unpacks work inside each 128-bit half: with rows a to h, t0 is a0 b0 a1 b1 | a4 b4 a5
    // b5, and u0 below is a0 b0 c0 d0 | a4 b4 c4 d4.
    const __m256i t0 = _mm256_unpacklo_epi32(r[0], r[1]);
    const __m256i t1 = _mm256_unpackhi_epi32(r[0], r[1]);
    const __m256i t2 = _mm256_unpacklo_epi32(r[2], r[3]);
    const __m256i t3 = _mm256_unpackhi_epi32(r[2], r[3]);
    const __m256i t4 = _mm256_unpacklo_epi32(r[4], r[5]);
    const __m256i t5 = _mm256_unpackhi_epi32(r[4], r[5]);
    const __m256i t6 = _mm256_unpacklo_epi32(r[6], r[7]);
    const __m256i t7 = _mm256_unpackhi_epi32(r[6], r[7]);
    const __m256i u0 = _mm256_unpacklo_epi64(t0, t2);
    const __m256i u1 = _mm256_unpackhi_epi64(t0, t2);
    const __m256i u2 = _mm256_unpacklo_epi64(t1, t3);
    const __m256i u3 = _mm256_unpackhi_epi64(t1, t3);
    const __m256i u4 = _mm256_unpacklo_epi64(t4, t6);
    const __m256i u5 = _mm256_unpackhi_epi64(t4, t6);
    const __m256i u6 = _mm256_unpacklo_epi64(t5, t7);
    const __m256i u7 = _mm256_unpackhi_epi64(t5, t7);
    // 0x20 joins the low halves and 0x31 the high ones, so r[0] becomes a0 to h0 and r[4] becomes
    // a4 to h4.
    r[0] = _mm256_permute2x128_si256(u0, u4, 0x20);
    r[1] = _mm256_permute2x128_si256(u1, u5, 0x20);
    r[2] = _mm256_permute2x128_si256(u2, u6, 0x20);
    r[3] = _mm256_permute2x128_si256(u3, u7, 0x20);
    r[4] = _mm256_permute2x128_si256(u0, u4, 0x31);
    r[5] = _mm256_permute2x128_si256(u1, u5, 0x31);
    r[6] = _mm256_permute2x128_si256(u2, u6, 0x31);
    r[7] = _mm256_permute2x128_si256(u3, u7, 0x31);
}

// The first n of 8 words.
inline __m256i word_mask(int n)
{
    // n = 3 sets the elements 0, 1 and 2 to all ones; the masked load and store look at the top
    // bit of each.
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(n), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}

// n words (1 to 8) at p, and whatever follows them up to 8 words when
// `room` says that they are there; else a masked load reads nothing past the
// n words.
inline __m256i load_words(const unsigned char* p, int n, bool room, __m256i mask)
{
    const auto* q = reinterpret_cast<const __m256i*>(p);
    return n == 8 || room ? _mm256_loadu_si256(q) : _mm256_maskload_epi32(reinterpret_cast<const int*>(p), mask);
}

}  // namespace

void blocks_to_lanes(const unsigned char* src, int words, int lanes, int m, std::uint32_t* in)
{
    const std::size_t bs = 4 * static_cast<std::size_t>(words);
    const std::size_t end = static_cast<std::size_t>(m) * bs;
    for (int l0 = 0; l0 < lanes; l0 += 8)
        for (int w0 = 0; w0 < words; w0 += 8) {
            const int n = words - w0 < 8 ? words - w0 : 8;
            const __m256i mask = word_mask(n);
            __m256i r[8];
            for (int k = 0; k < 8; ++k) {
                // With 6 words and m = 8, blocks take 24 bytes and end is 192: block 6 starts at
                // 144 and may load 32 bytes, block 7 at 168 needs the mask.
                const std::size_t at = static_cast<std::size_t>(l0 + k) * bs + 4 * static_cast<std::size_t>(w0);
                r[k] = l0 + k < m ? load_words(src + at, n, at + 32 <= end, mask) : _mm256_setzero_si256();
            }
            transpose8(r);
            // The aligned store needs `in` on a 32-byte boundary; lanes being a multiple of 8 then
            // keeps every row aligned. Only n rows are stored, as the array has no rows past
            // `words`.
            for (int k = 0; k < n; ++k)
                _mm256_store_si256(reinterpret_cast<__m256i*>(in + (w0 + k) * lanes + l0), r[k]);
        }
}

void lanes_to_blocks(const std::uint32_t* out, const unsigned char* src, const unsigned char* first, int words,
                     int lanes, int m, unsigned char* dst)
{
    const std::size_t bs = 4 * static_cast<std::size_t>(words);
    const std::size_t end = static_cast<std::size_t>(m) * bs;
    // The short group of words goes first, so that the words a full store
    // of it spills into the blocks after it are stored again later.
    for (int l0 = 0; l0 < m; l0 += 8)
        for (int w0 = (words - 1) / 8 * 8; w0 >= 0; w0 -= 8) {
            // For 12 words the first pass has w0 = 8 and n = 4, the second w0 = 0 and n = 8; for
            // 16 words both passes are full.
            const int n = words - w0 < 8 ? words - w0 : 8;
            const __m256i mask = word_mask(n);
            __m256i r[8];
            // Rows past n are zeroed rather than loaded, since `out` holds only words * lanes
            // words. `out` must be 32-byte aligned like the array of the other direction.
            for (int k = 0; k < 8; ++k)
                r[k] = k < n ? _mm256_load_si256(reinterpret_cast<const __m256i*>(out + (w0 + k) * lanes + l0))
                             : _mm256_setzero_si256();
            transpose8(r);
            for (int k = 0; k < 8 && l0 + k < m; ++k) {
                const int l = l0 + k;
                const std::size_t at = static_cast<std::size_t>(l) * bs + 4 * static_cast<std::size_t>(w0);
                // Room is denied for `first` because it is a separate buffer of one block, with
                // nothing known to follow it.
                const __m256i prev = l == 0 ? load_words(first + 4 * w0, n, false, mask)
                                            : load_words(src + at - bs, n, at - bs + 32 <= end, mask);
                const __m256i v = _mm256_xor_si256(r[k], prev);
                // A full store of a short row spills into the blocks after
                // it, whose own stores come later (rows in order, groups of
                // words from the last); only near the end must it be masked.
                if (n == 8 || at + 32 <= end)
                    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + at), v);
                else
                    _mm256_maskstore_epi32(reinterpret_cast<int*>(dst + at), mask, v);
            }
        }
}

#else

#include "core/byte_order.h"

void blocks_to_lanes(const unsigned char* src, int words, int lanes, int m, std::uint32_t* in)
{
    const std::size_t bs = 4 * static_cast<std::size_t>(words);
    // Word 1 of lane 3 with 8 lanes lands at index 11.
    for (int l = 0; l < lanes; ++l)
        for (int w = 0; w < words; ++w)
            in[w * lanes + l] = l < m ? load32_le(src + static_cast<std::size_t>(l) * bs + 4 * w) : 0u;
}

void lanes_to_blocks(const std::uint32_t* out, const unsigned char* src, const unsigned char* first, int words,
                     int lanes, int m, unsigned char* dst)
{
    const std::size_t bs = 4 * static_cast<std::size_t>(words);
    for (int l = 0; l < m; ++l) {
        const unsigned char* prev = l == 0 ? first : src + static_cast<std::size_t>(l - 1) * bs;
        for (int w = 0; w < words; ++w)
            store32_le(dst + static_cast<std::size_t>(l) * bs + 4 * w, out[w * lanes + l] ^ load32_le(prev + 4 * w));
    }
}

#endif
