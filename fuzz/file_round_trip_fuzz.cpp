// Arbitrary plaintext through encrypt_file and decrypt_file under a few fixed
// keys comes back unchanged; the encrypted file has BS * (1 + ceil(N / BS))
// bytes and reads back by the format alone; neither operation prints anything.
//
// The first input byte chooses: bits 0-1 the key; bits 2-5, when all are set,
// 64 KiB of repeated input to append, so that the streams move several chunks
// (in a few runs; most stay fast); bit 6 three threads on pieces of three
// blocks instead of one thread. The second byte chooses the block coders:
// bit 0 the reference evaluator or the engine for encryption, the other bits
// the reference evaluator or the engine on one of its decryption paths.
#include <cstdint>
#include <cstdio>

#include "core/file_stream.h"
#include "fuzz_support.h"
#include "tests/support/file_format.h"

namespace {

// A little more than one chunk of the streams.
constexpr std::size_t STRETCH = 64 * 1024;
// Fixed random words, so that a run can be replayed byte for byte.
const StartWords FUZZ_WORDS = test::seeded_start_words(1000000000u);

// Runs one of the stream operations, operation(in, out), from bytes in memory
// to bytes in memory.
template <typename Operation>
fuzz::Bytes through(Operation operation, fuzz::Bytes input)
{
    std::FILE* in = fuzz::open_reader(input);
    test::MemoryWriter out;
    std::FILE* out_stream = fuzz::stream_of(out);
    fuzz::start_printed();
    const FileResult result = operation(in, out_stream);
    std::fclose(in);
    if (result != FILE_DONE)
        fuzz::fail("a stream operation in memory did not finish");
    if (!fuzz::printed().empty())
        fuzz::fail("a stream operation printed something");
    return out.take();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzz::Input input{data, size};
    const unsigned choice = input.take_byte();
    const int key = static_cast<int>(choice & 3u);
    const CipherDesc& desc = fuzz::fixed_key(key);
    const unsigned coders = input.take_byte();
    const BlockCoder encrypter = (coders & 1u) != 0 ? fuzz::fixed_coder(key, 1) : reference_coder(desc);
    const BlockCoder decrypter = fuzz::fixed_coder(key, coders >> 1);
    const fuzz::Bytes plain = fuzz::stretched(input.rest(), (choice & 0x3Cu) == 0x3Cu ? STRETCH : 0);

    const std::size_t bs = 4 * static_cast<std::size_t>(desc.words);
    // Pieces of three blocks put even short files on the threads.
    const FileThreads threads = (choice & 0x40u) != 0 ? FileThreads{3, 3 * bs} : FileThreads{};

    const fuzz::Bytes sealed = through(
        [&](std::FILE* in, std::FILE* out) { return encrypt_file(encrypter, in, out, FUZZ_WORDS, nullptr, threads); },
        plain);
    if (sealed.size() != bs * (1 + (plain.size() + bs - 1) / bs))
        fuzz::fail("the encrypted file has the wrong length");
    fuzz::Bytes by_format;
    if (!fuzz::reference_decrypt(desc, sealed, by_format) || by_format != plain)
        fuzz::fail("the encrypted file does not read back by the format");
    if (through([&](std::FILE* in, std::FILE* out) { return decrypt_file(decrypter, in, out, nullptr, threads); },
                sealed) != plain)
        fuzz::fail("decrypt_file did not give the plaintext back");
    return 0;
}
