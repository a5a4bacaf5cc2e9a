// Arbitrary bytes as an encrypted file under a few fixed keys: decrypt_file
// never crashes; when the size rule refuses the file it prints "Decrypt
// error", writes nothing and reports the refusal; when it accepts it writes
// exactly the size word's number of bytes, the same bytes as a block-by-block
// reading of the format; and when a buffer cannot be allocated it reads,
// writes and prints nothing.
//
// The first input byte chooses: bits 0-1 the key; bit 2 a forged header,
// whose size word lies within 128 of the file's data length (the next input
// byte, signed, gives the distance), so that the fuzzer reaches both sides of
// the size rule; bits 3-4, when both are set, 64 KiB of repeated input to
// append, so that the streams move several chunks (in a few runs; most stay
// fast); bits 5-7, when not 0, which allocation from now fails. The second
// byte chooses the block coder: the reference evaluator or the engine on one
// of its decryption paths.
#include <cstdint>
#include <cstdio>

#include "core/allocation.h"
#include "core/file_stream.h"
#include "fuzz_support.h"

namespace {

// A little more than one chunk of the streams.
constexpr std::size_t STRETCH = 64 * 1024;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzz::Input input{data, size};
    const unsigned choice = input.take_byte();
    const int key = static_cast<int>(choice & 3u);
    const CipherDesc& desc = fuzz::fixed_key(key);
    const BlockCoder coder = fuzz::fixed_coder(key, input.take_byte());
    const bool forged = (choice & 4u) != 0;
    const int distance = forged ? static_cast<std::int8_t>(input.take_byte()) : 0;
    const std::size_t extra = (choice & 0x18u) == 0x18u ? STRETCH : 0;
    const long failing_allocation = static_cast<long>(choice >> 5);

    fuzz::Bytes file = fuzz::stretched(input.rest(), extra);
    if (forged)
        file = fuzz::forge_header(desc, file, distance);
    fuzz::Bytes expected;
    const bool accepted = fuzz::reference_decrypt(desc, file, expected);

    fuzz::start_printed();
    std::FILE* in = fuzz::open_reader(file);
    test::MemoryWriter out;
    std::FILE* out_stream = fuzz::stream_of(out);
    fail_allocation_after(failing_allocation - 1);
    const FileResult result = decrypt_file(coder, in, out_stream);
    fail_allocation_after(-1);
    const long read_to = std::ftell(in);
    std::fclose(in);
    const fuzz::Bytes written = out.take();
    const std::string text = fuzz::printed();

    if (result == FILE_OUT_OF_MEMORY) {
        if (failing_allocation == 0)
            fuzz::fail("out of memory without a failing allocation");
        if (!written.empty() || !text.empty() || read_to != 0)
            fuzz::fail("out of memory, yet something was read, written or printed");
        return 0;
    }
    if (result != (accepted ? FILE_DONE : FILE_REFUSED))
        fuzz::fail(accepted ? "an accepted file was not decrypted" : "a refused file was not reported as refused");
    if (accepted ? !text.empty() : text != "Decrypt error\n")
        fuzz::fail(accepted ? "an accepted file printed something" : "a refused file did not print \"Decrypt error\"");
    if (written != expected)
        fuzz::fail(accepted ? "an accepted file did not decrypt to the format's plaintext" : "a refused file wrote something");

    // The check that comes before the output is created agrees, and leaves an
    // accepted input at its start.
    in = fuzz::open_reader(file);
    fuzz::start_printed();
    const FileResult checked = check_encrypted_file(coder, in);
    const long left_at = std::ftell(in);
    std::fclose(in);
    if (checked != (accepted ? FILE_DONE : FILE_REFUSED) || fuzz::printed() != text || (accepted && left_at != 0))
        fuzz::fail("check_encrypted_file disagrees with decrypt_file");
    return 0;
}
