// The encrypted-file format and the stream operations that write and read it.
//
// An encrypted file is a whole number of blocks of BS = words * 4 bytes, each
// block taken as little-endian words:
//   1. the header block E(H): H holds random words and, in its last word, the
//      plaintext size N;
//   2. when t = N mod BS is not 0, the partial block E(Q xor H): Q is a block
//      of random words whose last t bytes are replaced by plaintext bytes 0 to
//      t - 1;
//   3. one block for each further BS plaintext bytes, E(piece xor the
//      previous stored block), the first data block being chained with H.
// H itself is never stored. There is no magic number, no version and no key
// check: a reader accepts a file of length L when L >= BS, L is a multiple of
// BS and L - 2 BS < N <= L - BS (the size word names exactly as many data
// blocks as the file holds).
//
// The caller opens and closes the streams. The operations measure the input by
// seeking to its end and back, then read it and write the output
// sequentially, in chunks of a whole number of blocks (threads between two
// regular files read and write their pieces at their offsets instead, and
// leave the output stream after the last byte); memory stays at a few
// chunks whatever the file size. After the last block one more read must find
// the end of the input: data beyond the measured length (a file that grew, or
// one whose length says nothing of its content) is a read failure. Nothing is
// printed but "Decrypt error".
//
// The blocks go through the coder: the reference evaluator or a faster
// implementation of the same cipher, which write and read the same files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "block_chain.h"
#include "cipher_desc.h"
#include "file_result.h"


// How many threads a stream operation may use: the threads that decrypt.
// Decryption between two regular files hands pieces of the file to that many
// worker threads, the caller's among them, which read, decrypt and write
// their own pieces at their offsets; one alone runs beside the caller's
// thread, which writes its pieces while it decrypts the next. Otherwise,
// with one, everything runs on the caller's thread in one loop, and with
// more a reader thread fills a ring of pieces for the workers and the
// caller's thread writes them in order. Encryption, one chain, reads on one thread, encrypts
// on another and writes on the caller's. A file of fewer than two pieces
// stays on the caller's thread, and so does any part of a run for which the
// memory or a thread is refused: threads never make a run fail. The bytes
// written are the same in every case.
//
// A count that is not fixed is the most that may run: the first pieces go
// through the one-thread loop, timed, and decryption then takes as many
// workers as keep the part that cannot be shared busy (see stream_threads.h),
// encryption its reader and writer threads only where they pay.
struct FileThreads {
    int count = 1;
    std::size_t piece_bytes = 0;  // rounded up to whole blocks; 0 for the default
    bool fixed = true;
};

// The size word holds N in 32 bits.
inline constexpr std::uint64_t MAX_PLAINTEXT_SIZE = 0xFFFFFFFFu;

// The checks that encrypt_file and decrypt_file make before they write
// anything, so that a caller can make them before it creates the output. Each
// leaves the input at its start.
// check_plain_file: FILE_DONE, FILE_READ_FAILED or FILE_TOO_LARGE.
[[nodiscard]] FileResult check_plain_file(std::FILE* in);
// check_encrypted_file reads the header block and applies the size rule: when
// the rule refuses the input it prints "Decrypt error" and returns
// FILE_REFUSED. Otherwise FILE_DONE or FILE_READ_FAILED.
[[nodiscard]] FileResult check_encrypted_file(const BlockCoder& coder, std::FILE* in);

// The random words of one encryption, drawn by the caller before the run:
// the header's words 0 to words - 2, and the words of the partial block's Q
// (used only when there is a partial block). The programs take them from the
// operating system's random source, so that no two files share a start;
// readers never check them.
struct StartWords {
    std::uint32_t header[MAX_WORDS - 1];
    std::uint32_t filler[MAX_WORDS];
};

// Writes the encrypted file with the given random words. FILE_TOO_LARGE for
// a plaintext of 2^32 bytes or more.
[[nodiscard]] FileResult encrypt_file(const BlockCoder& coder, std::FILE* in, std::FILE* out,
                                      const StartWords& random, const FileProgress* progress = nullptr,
                                      FileThreads threads = {});

// Writes the plaintext of an encrypted file. An input that the size rule
// refuses gets "Decrypt error" on standard output and FILE_REFUSED, with
// nothing written: a refusal is a failure, also when the input changed after
// check_encrypted_file passed it.
[[nodiscard]] FileResult decrypt_file(const BlockCoder& coder, std::FILE* in, std::FILE* out,
                                      const FileProgress* progress = nullptr, FileThreads threads = {});
