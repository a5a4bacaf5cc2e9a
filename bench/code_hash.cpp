// One hash of the generated machine code, its data included, over many keys
// and every kind of code (the lane code without the chain and the grouped
// encryption, the loop over the passes and the AVX-512 lane code each on a
// line of their own), and one
// of the compiled programs themselves, which the interpreter and the kernels
// run: a change to the compiler or the generator that should keep its
// output prints the same hashes before and after.
//   code_hash [keys]    (300 keys unless given)
// Key i is 64 bytes of a fixed sequence seeded with i, so every build makes
// the same keys.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "core/cipher_desc.h"
#include "engine/compiler/block_program.h"
#include "engine/compiler/native_code.h"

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

// BLOCK_LANES, which is BLOCK_LANES_CHAINED without the xor of the chain, is
// hashed on its own.
constexpr KindRun RUNS[] = {
    {NativeKind::ENCRYPT_CHAIN, 1},  {NativeKind::DECRYPT_SCALAR, 1}, {NativeKind::DECRYPT_SCALAR, 2},
    {NativeKind::DECRYPT_SCALAR, 3}, {NativeKind::DECRYPT_SCALAR, 4}, {NativeKind::BLOCK_LANES_CHAINED, 8},
    {NativeKind::BLOCK_LANES_CHAINED, 16}, {NativeKind::BLOCK_LANES_CHAINED, 32},
};
constexpr KindRun UNCHAINED[] = {
    {NativeKind::BLOCK_LANES, 8}, {NativeKind::BLOCK_LANES, 16}, {NativeKind::BLOCK_LANES, 32}};
// The AVX-512 lane code, chained and not, where this processor has it.
constexpr KindRun LANES_512[] = {
    {NativeKind::BLOCK_LANES_512_CHAINED, 16}, {NativeKind::BLOCK_LANES_512_CHAINED, 32},
    {NativeKind::BLOCK_LANES_512, 16}, {NativeKind::BLOCK_LANES_512, 32}};

// Adds the code and its data in front of it, and releases the code.
void add_pages(Fnv& hash, NativeCode& code)
{
    const auto* bytes = static_cast<const unsigned char*>(code.pages);
    const std::size_t data = static_cast<std::size_t>(static_cast<const unsigned char*>(code.entry) - bytes);
    hash.add(bytes, data + static_cast<std::size_t>(code.counts.code_bytes));
    free_native(code);
}

// Adds the code of the run; false when there is none.
bool add_code(Fnv& hash, const BlockProgram& program, const KindRun& run)
{
    NativeCode code{};
    if (generate_native(program, run.kind, run.blocks, code) != NativeResult::DONE)
        return false;
    add_pages(hash, code);
    return true;
}

// Adds the program: its registers, its operations and where the words end.
void add_program(Fnv& hash, const BlockProgram& program)
{
    const int head[] = {program.words, program.regs, program.rounds, program.length};
    hash.add(reinterpret_cast<const unsigned char*>(head), sizeof head);
    for (int i = 0; i <= program.length; ++i) {
        const ProgInstr& op = program.code[i];
        const unsigned char fields[] = {static_cast<unsigned char>(op.op), op.dst, op.a, op.b,
                                        static_cast<unsigned char>(op.imm), static_cast<unsigned char>(op.imm >> 8),
                                        static_cast<unsigned char>(op.imm >> 16),
                                        static_cast<unsigned char>(op.imm >> 24)};
        hash.add(fields, sizeof fields);
    }
    hash.add(program.out_map, static_cast<std::size_t>(program.words));
}

// Adds the code made from the description (the grouped encryption, or the
// loop over the passes); false when there is none.
bool add_from_desc(Fnv& hash, const CipherDesc& desc, NativeResult (*generate)(const CipherDesc&, NativeCode&))
{
    NativeCode code{};
    if (generate(desc, code) != NativeResult::DONE)
        return false;
    add_pages(hash, code);
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    const int keys = argc > 1 ? std::atoi(argv[1]) : 300;
    Fnv all, unchained, grouped, looped, wide, programs;
    long pieces = 0, unchained_pieces = 0, grouped_pieces = 0, looped_pieces = 0, wide_pieces = 0;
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
        grouped_pieces += add_from_desc(grouped, *desc, generate_grouped_encryption) ? 1 : 0;
        looped_pieces += add_from_desc(looped, *desc, generate_pass_loop) ? 1 : 0;
        for (Direction direction : {Direction::ENCRYPT, Direction::DECRYPT}) {
            BlockProgram program{};
            if (!compile_program(*desc, direction, native_costs(), program)) {
                std::puts("Out of memory");
                return 1;
            }
            add_program(programs, program);
            for (const KindRun& run : RUNS)
                pieces += add_code(all, program, run) ? 1 : 0;
            for (const KindRun& run : UNCHAINED)
                unchained_pieces += add_code(unchained, program, run) ? 1 : 0;
            for (const KindRun& run : LANES_512)
                wide_pieces += add_code(wide, program, run) ? 1 : 0;
            free_program(program);
        }
    }
    std::printf("%d keys, %ld pieces of code, hash %016llx\n", keys, pieces, static_cast<unsigned long long>(all.h));
    std::printf("unchained lane code: %ld pieces, hash %016llx\n", unchained_pieces,
                static_cast<unsigned long long>(unchained.h));
    std::printf("grouped encryption: %ld pieces, hash %016llx\n", grouped_pieces,
                static_cast<unsigned long long>(grouped.h));
    std::printf("loop over the passes: %ld pieces, hash %016llx\n", looped_pieces,
                static_cast<unsigned long long>(looped.h));
    std::printf("AVX-512 lane code: %ld pieces, hash %016llx\n", wide_pieces, static_cast<unsigned long long>(wide.h));
    std::printf("programs: %d, hash %016llx\n", 2 * keys, static_cast<unsigned long long>(programs.h));
    return 0;
}
