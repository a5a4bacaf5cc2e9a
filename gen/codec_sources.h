// The emitted encoder and decoder: stand-alone C programs with the command
// line "<infile> <outfile>" that write and read the encrypted-file format of
// cipher_tool, with the cipher of one description built into their text.
#pragma once

#include <cstdio>

#include "core/cipher_desc.h"

// The whole encoder source: includes with time.h, the byte-order guard, the
// file-id block, P, K forward, F, E, Bswap, then WriteBlock, RandomWords
// (the system's random source, else the C library's generator) and main.
void write_encoder_file(std::FILE* out, const CipherDesc& desc);

// The whole decoder source: includes, the byte-order guard, the file-id block,
// P, K reversed, F, D, Bswap, then ReadBlock with main.
void write_decoder_file(std::FILE* out, const CipherDesc& desc);

// Stops a BIG_ENDIAN that the system headers define on every host from
// selecting the byte swaps on a little-endian one.
void write_byte_order_guard(std::FILE* out);

// On POSIX hosts, the header for telling two names of one file apart and the
// macro HAVE_STAT that selects the mains' use of it.
void write_file_id_block(std::FILE* out);

void write_encoder_main(std::FILE* out, int words);
void write_decoder_main(std::FILE* out, int words);
