// What the file-stream fuzzers share: a few fixed keys, memory streams, an
// independent reading of the encrypted-file format, and a look at what a run
// printed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "core/block_chain.h"
#include "core/cipher_desc.h"

namespace fuzz {

using Bytes = std::vector<unsigned char>;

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

// A stream that reads the bytes, and one that collects what is written.
std::FILE* open_reader(Bytes& bytes);
class Writer {
public:
    Writer();
    ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;
    std::FILE* stream() const { return stream_; }
    Bytes take();  // closes the stream and returns what was written

private:
    std::FILE* stream_ = nullptr;
    char* data_ = nullptr;
    std::size_t size_ = 0;
};

// Decrypts an encrypted file by the format alone, block by block: false when
// the size rule refuses it.
bool reference_decrypt(const CipherDesc& desc, const Bytes& file, Bytes& plain);

// The encrypted header block E(H) of a plain header.
Bytes sealed_header(const CipherDesc& desc, std::vector<std::uint32_t> H);
std::vector<std::uint32_t> load_words(const unsigned char* bytes, int words);

// Standard output goes to a temporary file, so that each run can see what it
// printed: start_printed() before the run, printed() after it.
void capture_stdout();
void start_printed();
std::string printed();

// Reports a broken property and aborts, which the fuzzer records as a crash.
[[noreturn]] void fail(const char* what);

}  // namespace fuzz
