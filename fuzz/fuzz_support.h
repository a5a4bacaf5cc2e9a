// What the file-stream fuzzers share beyond tests/support: a few fixed keys
// and their coders, the input taken apart, and a look at what a run printed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "core/block_chain.h"
#include "core/cipher_desc.h"
#include "tests/support/file_format.h"
#include "tests/support/memory_stream.h"

namespace fuzz {

using test::Bytes;

// The fixed keys' descriptions, derived once: between them they cover words 2,
// 3, 14 and 31 and passes 2, 4 and 8.
inline constexpr int KEY_COUNT = 4;
const CipherDesc& fixed_key(int index);

// The block coders of a fixed key: choice 0 the reference evaluator, every
// other choice (modulo their number) an engine on one of the decryption paths
// that this machine has.
BlockCoder fixed_coder(int key, unsigned choice);

// Reads the input first, then the leftover of the selector's bits.
struct Input {
    const std::uint8_t* data;
    std::size_t size;

    std::uint8_t take_byte()
    {
        if (size == 0)
            return 0;
        --size;
        return *data++;
    }
    Bytes rest() const { return Bytes(data, data + size); }
};

// The bytes followed by extra bytes that repeat them, so that a short input
// reaches the lengths where the streams move several chunks.
Bytes stretched(Bytes bytes, std::size_t extra);

// A stream that reads the bytes, and the stream of a writer in memory; each
// fails the run when the C library cannot make it.
std::FILE* open_reader(Bytes& bytes);
std::FILE* stream_of(const test::MemoryWriter& writer);

// The plaintext of an encrypted file by the format alone
// (tests/support/file_format.h); false when the size rule refuses it.
bool reference_decrypt(const CipherDesc& desc, const Bytes& file, Bytes& plain);

// The file with its header replaced by one whose size word lies `distance`
// from the length of its data, so that a run reaches both sides of the size
// rule; a file shorter than a block is left as it is.
Bytes forge_header(const CipherDesc& desc, Bytes file, int distance);

// Standard output goes to a temporary file, so that each run can see what it
// printed: start_printed() before the run, printed() after it.
void capture_stdout();
void start_printed();
std::string printed();

// Reports a broken property and aborts, which the fuzzer records as a crash.
[[noreturn]] void fail(const char* what);

}  // namespace fuzz
