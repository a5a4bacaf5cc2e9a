// One hash of the generated machine code, its data included, over many keys
// and every kind of code: a change to the generator that should keep its
// output prints the same hash before and after.
//   code_hash [keys]    (300 keys unless given)
// Key i is 64 bytes of a fixed sequence seeded with i, so every build makes
// the same keys.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "core/cipher_desc.h"
#include "engine/block_program.h"
#include "engine/native_code.h"

namespace {

struct Fnv {
    std::uint64_t h = 1469598103934665603ull;
    void add(const unsigned char* p, std::size_t n)
    {
        for (std::size_t i = 0; i < n; ++i)
            h = (h ^ p[i]) * 1099511628211ull;
    }
};

struct KindRun {
    NativeKind kind;
    int blocks;
};

constexpr KindRun RUNS[] = {
    {NativeKind::ENCRYPT_CHAIN, 1},  {NativeKind::DECRYPT_SCALAR, 1}, {NativeKind::DECRYPT_SCALAR, 2},
    {NativeKind::DECRYPT_SCALAR, 3}, {NativeKind::DECRYPT_SCALAR, 4}, {NativeKind::DECRYPT_AVX2, 8},
    {NativeKind::DECRYPT_AVX2, 16},  {NativeKind::DECRYPT_AVX2, 32},
};

}  // namespace

int main(int argc, char** argv)
{
    const int keys = argc > 1 ? std::atoi(argv[1]) : 300;
    Fnv all;
    long pieces = 0;
    for (int k = 0; k < keys; ++k) {
        unsigned char key[64];
        std::uint32_t x = static_cast<std::uint32_t>(k) * 2654435761u + 1u;
        for (unsigned char& byte : key) {
            x = x * 1664525u + 1013904223u;
            byte = static_cast<unsigned char>(x >> 24);
        }
        CipherPtr desc(derive_cipher_bytes(key, sizeof key));
        if (!desc) {
            std::puts("Out of memory");
            return 1;
        }
        for (Direction direction : {Direction::ENCRYPT, Direction::DECRYPT}) {
            BlockProgram program{};
            if (!compile_program(*desc, direction, program)) {
                std::puts("Out of memory");
                return 1;
            }
            for (const KindRun& run : RUNS) {
                NativeCode code{};
                if (generate_native(program, run.kind, run.blocks, code) != NativeResult::DONE)
                    continue;
                const auto* bytes = static_cast<const unsigned char*>(code.pages);
                const std::size_t data = static_cast<std::size_t>(static_cast<const unsigned char*>(code.entry) - bytes);
                all.add(bytes, data + static_cast<std::size_t>(code.counts.code_bytes));
                ++pieces;
                free_native(code);
            }
            free_program(program);
        }
    }
    std::printf("%d keys, %ld pieces of code, hash %016llx\n", keys, pieces, static_cast<unsigned long long>(all.h));
    return 0;
}
