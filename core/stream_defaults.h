// The file streams' run-time defaults, each with its rule: how much they
// move at a time and when their threads pay. The measurements that chose
// the figures are in bench/README.md.
#pragma once

#include <cstddef>
#include <cstdint>

// Reads and writes move at least this much at a time, in whole blocks:
// per-block stream calls would cost more than the cipher for the fastest
// keys.
inline constexpr std::size_t CHUNK_TARGET = 64 * 1024;

// Threads pass pieces of this much, in whole blocks: large enough that
// handing one over costs nothing beside its blocks, small enough that a ring
// of a few per thread stays at a few MiB.
inline constexpr std::size_t PIECE_TARGET = 256 * 1024;

// The threads' defaults are chosen from the cost of this many pieces run on
// the caller's thread alone, before any other thread starts.
inline constexpr std::uint64_t SAMPLE_PIECES = 2;

// A ring holds two pieces for each of the first this many workers and one
// for each further one, and one each for the reader and the writer, so that
// every worker stays busy while the caller writes and memory stays below
// 64 MiB.
inline constexpr int RING_SPARE_SLOTS = 16;

// One decrypting thread between two regular files fills this many pieces
// beyond one, which the caller's thread writes while it decrypts the next.
inline constexpr std::uint64_t POSITIONED_SPARE_SLOTS = 4;

// Encryption's reader and writer threads beside the one that encrypts pay
// where the reads and writes take at least one part in this many of the
// cipher's time.
inline constexpr int ENCRYPT_OVERLAP_SHARE = 8;

// The time that the parts of the one-thread loop took over some bytes, in
// nanoseconds: what the defaults of the threads are chosen by.
struct StreamCost {
    double read = 0;
    double cipher = 0;
    double write = 0;
};

// Decryption takes workers until the part that one thread does for all of
// them is busy all the time, at most `most`: the writes, which the system
// makes one at a time for one file, when the workers write their own pieces
// (`positioned`); else the reader or the writer thread, whichever is slower.
int decrypt_workers(const StreamCost& cost, bool positioned, int most);

// Whether encryption's overlap pays for the cost of its first pieces on one
// thread (ENCRYPT_OVERLAP_SHARE).
bool encrypt_overlap_pays(const StreamCost& cost);
