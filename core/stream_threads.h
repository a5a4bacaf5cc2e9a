// The threaded forms of the file streams' block loops. The streams decide
// when they pay (by the rules of stream_defaults.h); these functions only
// run them.
//
// Decryption: a reader thread reads the stored blocks in pieces of whole
// blocks into a ring of slots, worker threads decrypt the pieces in any order
// (a piece needs only its own blocks and the stored block before it), and the
// caller's thread writes the plain pieces in file order. The ring holds a
// fixed number of pieces, so memory stays the same whatever the file's size.
//
// Encryption is one chain: the reader thread reads ahead, one worker thread
// encrypts the pieces in file order, and the caller's thread writes them.
//
// Between two regular files decryption needs no ring: each worker, the
// caller's thread among them, takes the next piece, reads it at its offset,
// decrypts it and writes it at its offset, so that no single thread moves
// every byte. One worker alone runs beside the caller's thread, which writes
// the pieces in file order while the worker decrypts the next.
//
// On a failure every thread stops and is joined before the function returns;
// the result is reported once, by the caller, as for the single-threaded
// loops.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "block_chain.h"
#include "file_result.h"
#include "stream_defaults.h"

// The pieces of one threaded run, allocated before anything is read or
// written. make_piece_ring gives null when memory runs out.
struct PieceRing;
struct PieceRingRelease {
    void operator()(PieceRing* ring) const;
};
using PieceRingPtr = std::unique_ptr<PieceRing, PieceRingRelease>;

// For `left` bytes in pieces of `piece` bytes (a whole number of blocks),
// turned by up to `workers` threads: decryption's into output buffers of
// their own, encryption's (one worker) in place. Where the memory for that
// many is refused the ring is made for fewer; null when not even one fits.
PieceRingPtr make_piece_ring(std::uint64_t left, std::size_t piece, int workers, bool in_place);

// The part of decrypt_file after the header: the ring's bytes of stored
// blocks from the input's position, chain holding H; the first `skip` plain
// bytes (the random start of the partial block) are dropped. `done` is the
// count of input bytes before them and `total` the input's length, for the
// progress reports. FILE_DONE, FILE_READ_FAILED or FILE_WRITE_FAILED;
// NO_THREAD, with nothing read or written, when no thread could be started
// or the ring was made for another length.
FileResult decrypt_threaded(PieceRing& ring, const BlockCoder& coder, std::FILE* in, std::FILE* out,
                            const std::uint32_t* chain, std::size_t skip, std::uint64_t done, std::uint64_t total,
                            const FileProgress* progress);

// The part of decrypt_file from the input's offset `from` to its end
// `length`, between regular files (positioned() holds for both): the stored
// block before `from` (H for the first data block) in chain, the first
// `skip` plain bytes dropped, the plain bytes written from `to` on. Up to
// `workers` threads, the caller's among them, or for one a thread that
// decrypts beside the caller's writes; fewer where the memory or the
// threads are refused. FILE_DONE (the input ended at `length`),
// FILE_READ_FAILED or FILE_WRITE_FAILED, the first failure in file order;
// NO_THREAD, with nothing read or written, when not even the caller's
// buffers could be had. The streams' positions are left as they were.
FileResult decrypt_positioned(const BlockCoder& coder, int in, int out, std::uint64_t from, std::uint64_t length,
                              std::uint64_t to, const std::uint32_t* chain, std::size_t skip, std::size_t piece,
                              int workers, const FileProgress* progress);

// The rest of encrypt_file: first the `head_bytes` bytes at head (the header
// and the partial block, already encrypted), then the ring's full blocks of
// plaintext from the input's position, chained on from chain, which ends
// as the last stored block. Progress counts plaintext bytes of `total`.
// Results as for decrypt_threaded.
FileResult encrypt_threaded(PieceRing& ring, const BlockCoder& coder, std::FILE* in, std::FILE* out,
                            const unsigned char* head, std::size_t head_bytes, std::uint32_t* chain,
                            std::uint64_t total, const FileProgress* progress);
