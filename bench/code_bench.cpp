// The size of the generated code of the twelve benchmark keys, for every kind
// of generated code at the width the engine takes: code bytes, and per block
// the instructions, the register-to-register moves, the stores of values to
// the frame and their loads back. The AVX2 code counts one call divided by
// its lanes. No timing: the instructions per block bound the speed of code
// that runs from the decoders.
// Run: build/release/bench/code_bench
#include <cstdio>
#include <string>

#include "bench_keys.h"
#include "core/block_transform.h"
#include "engine/compiler/block_program.h"
#include "engine/compiler/native_code.h"
#include "engine/engine_paths.h"

namespace {

struct Kind {
    const char* name;
    NativeKind kind;
    Direction direction;
};

constexpr Kind KINDS[] = {
    {"encrypt_chain", NativeKind::ENCRYPT_CHAIN, Direction::ENCRYPT},
    {"encrypt_grouped", NativeKind::ENCRYPT_GROUPED, Direction::ENCRYPT},
    {"encrypt_passes", NativeKind::ENCRYPT_PASSES, Direction::ENCRYPT},
    {"decrypt_scalar", NativeKind::DECRYPT_SCALAR, Direction::DECRYPT},
    {"lanes_chained", NativeKind::BLOCK_LANES_CHAINED, Direction::DECRYPT},
    {"lanes", NativeKind::BLOCK_LANES, Direction::ENCRYPT},
    {"lanes512_chained", NativeKind::BLOCK_LANES_512_CHAINED, Direction::DECRYPT},
    {"lanes512", NativeKind::BLOCK_LANES_512, Direction::ENCRYPT},
};

// The blocks of one run at the engine's width for the key.
int run_blocks(NativeKind kind, const CipherDesc& desc)
{
    switch (kind) {
    case NativeKind::ENCRYPT_CHAIN:
    case NativeKind::ENCRYPT_GROUPED:
    case NativeKind::ENCRYPT_PASSES: return 1;
    case NativeKind::DECRYPT_SCALAR: return path_blocks(DecryptPath::NATIVE);
    case NativeKind::BLOCK_LANES: return path_blocks(EncryptPath::NATIVE_AVX2_8);
    case NativeKind::BLOCK_LANES_512: return path_blocks(EncryptPath::NATIVE_AVX512_16);
    case NativeKind::BLOCK_LANES_CHAINED: {
        const DecryptPath path = default_paths(desc).decrypt;
        return path == DecryptPath::NATIVE_AVX2_16 || path == DecryptPath::NATIVE_AVX2_32
                   ? path_blocks(path)
                   : path_blocks(DecryptPath::NATIVE_AVX2_8);
    }
    case NativeKind::BLOCK_LANES_512_CHAINED: {
        const DecryptPath path = default_paths(desc).decrypt;
        return path == DecryptPath::NATIVE_AVX512_32 ? path_blocks(path) : path_blocks(DecryptPath::NATIVE_AVX512_16);
    }
    }
    return 1;
}

// One line of the table; false when memory ran out.
bool print_kind(char key, const CipherDesc& desc, const Kind& kind)
{
    if (!native_available(kind.kind)) {
        std::printf("%-3c %-15s not available on this processor\n", key, kind.name);
        return true;
    }
    BlockProgram program;
    if (!compile_program(desc, kind.direction, native_costs(), program))
        return false;
    const int blocks = run_blocks(kind.kind, desc);
    NativeCode code;
    const NativeResult r = kind.kind == NativeKind::ENCRYPT_GROUPED  ? generate_grouped_encryption(desc, code)
                           : kind.kind == NativeKind::ENCRYPT_PASSES ? generate_pass_loop(desc, code)
                                                                     : generate_native(program, kind.kind, blocks, code);
    if (r == NativeResult::DONE) {
        const NativeCounts& c = code.counts;
        const double per = blocks;
        std::printf("%-3c %-15s %6d %4d %8d %10.1f %10.1f %10.1f %10.1f\n", key, kind.name, program.length, blocks,
                    c.code_bytes, c.instructions / per, c.moves / per, c.spill_stores / per, c.reloads / per);
    } else {
        std::printf("%-3c %-15s no code\n", key, kind.name);
    }
    free_native(code);
    free_program(program);
    return r != NativeResult::NO_MEMORY;
}

}  // namespace

int main()
{
    std::printf("%-3s %-15s %6s %4s %8s %10s %10s %10s %10s\n", "key", "kind", "ops", "run", "bytes", "instr/blk",
                "moves/blk", "spills/blk", "reloads/blk");
    for (int i = 0; i < BENCH_KEY_COUNT; ++i) {
        const std::string text = bench_key_text(i);
        CipherPtr desc(derive_cipher_bytes(reinterpret_cast<const unsigned char*>(text.data()), text.size()));
        bool ok = desc != nullptr;
        for (const Kind& kind : KINDS)
            ok = ok && print_kind(text[0], *desc, kind);
        if (!ok) {
            std::puts("Out of memory");
            return 1;
        }
    }
    return 0;
}
