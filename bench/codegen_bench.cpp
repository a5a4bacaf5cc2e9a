// What making a key's engine costs, per key and per stage, for the twelve bench
// keys and for held-out keys made from a printed seed: the derivation, the
// compilation of each direction's program, the interpreter's preparation,
// the generated code of the default paths (chained encryption in its chosen
// form, decryption in its lanes), F's code alone (the TREE paths), and the
// two whole engines that cipher_tool makes: one for a large input (generated
// code for the direction that runs) and one for a small input (the portable
// paths alone). Microseconds, the
// least of the runs, the stages interleaved run by run. Per key its shape and
// the operators of its program (steps * passes * funcsize); the summary gives
// the geometric means over the keys of 16 words and more and over all.
// Run: build/release/bench/codegen_bench [held-out keys, default 24] [seed, default 1] [runs, default 7]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "bench_keys.h"
#include "engine/block_engine.h"
#include "engine/compiler/block_program.h"
#include "engine/compiler/native_code.h"
#include "engine/engine_paths.h"
#include "engine/program_interpreter.h"

namespace {

enum Stage { DERIVE, COMPILE_E, COMPILE_D, INTERPRET, CODE_E, CODE_D, TREE_CODE, ENGINE_LARGE_E, ENGINE_SMALL_E, STAGES };
constexpr const char* STAGE_NAMES[STAGES] = {"derive", "comp_e", "comp_d", "interp", "code_e", "code_d",
                                             "tree", "eng_big", "eng_small"};

template <typename F>
double micros(F f)
{
    const auto start = std::chrono::steady_clock::now();
    f();
    const auto end = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::micro>(end - start).count();
}

// The generated code that a default path runs: none, code made from the
// description (the grouped encryption, the loop over the passes: `from_desc`),
// or a kind of code over `blocks` blocks.
struct DefaultCode {
    bool generated, from_desc;
    NativeKind kind;
    int blocks;
};

DefaultCode encrypt_code(EncryptPath path)
{
    switch (path) {
    case EncryptPath::NATIVE: return {true, false, NativeKind::ENCRYPT_CHAIN, 1};
    case EncryptPath::NATIVE_GROUPED: return {true, true, NativeKind::ENCRYPT_GROUPED, 1};
    case EncryptPath::NATIVE_PASSES: return {true, true, NativeKind::ENCRYPT_PASSES, 1};
    case EncryptPath::REFERENCE:
    case EncryptPath::TREE:
    case EncryptPath::INTERPRETER:
    case EncryptPath::VEC128_8:
    case EncryptPath::VEC128_16:
    case EncryptPath::VEC128_32:
    case EncryptPath::AVX2_8:
    case EncryptPath::AVX2_16:
    case EncryptPath::AVX2_32:
    case EncryptPath::NATIVE_AVX2_8:  // lanes: for independent blocks, never a default chain
    case EncryptPath::NATIVE_AVX2_16:
    case EncryptPath::NATIVE_AVX2_32:
    case EncryptPath::NATIVE_AVX512_16:
    case EncryptPath::NATIVE_AVX512_32: break;
    }
    return {false, false, NativeKind::ENCRYPT_CHAIN, 1};
}

DefaultCode decrypt_code(DecryptPath path)
{
    switch (path) {
    case DecryptPath::NATIVE: return {true, false, NativeKind::DECRYPT_SCALAR, path_blocks(path)};
    case DecryptPath::NATIVE_AVX2_8:
    case DecryptPath::NATIVE_AVX2_16:
    case DecryptPath::NATIVE_AVX2_32: return {true, false, NativeKind::BLOCK_LANES_CHAINED, path_blocks(path)};
    case DecryptPath::NATIVE_AVX512_16:
    case DecryptPath::NATIVE_AVX512_32:
        return {true, false, NativeKind::BLOCK_LANES_512_CHAINED, path_blocks(path)};
    case DecryptPath::REFERENCE:
    case DecryptPath::TREE:
    case DecryptPath::INTERPRETER:
    case DecryptPath::VEC128_8:
    case DecryptPath::VEC128_16:
    case DecryptPath::VEC128_32:
    case DecryptPath::AVX2_8:
    case DecryptPath::AVX2_16:
    case DecryptPath::AVX2_32: break;
    }
    return {false, false, NativeKind::DECRYPT_SCALAR, 1};
}

// False when memory ran out.
bool stage(Stage s, const std::vector<unsigned char>& key, const CipherDesc& desc, double& us)
{
    bool ok = true;
    const EnginePaths fastest = default_paths(desc), portable = portable_paths();
    switch (s) {
    case DERIVE:
        us = micros([&] { ok = CipherPtr(derive_cipher_bytes(key.data(), key.size())) != nullptr; });
        return ok;
    case COMPILE_E:
    case COMPILE_D: {
        BlockProgram program;
        const Direction d = s == COMPILE_E ? Direction::ENCRYPT : Direction::DECRYPT;
        us = micros([&] { ok = compile_program(desc, d, native_costs(), program); });
        free_program(program);
        return ok;
    }
    case INTERPRET: {
        BlockProgram program;
        if (!compile_program(desc, Direction::ENCRYPT, native_costs(), program))
            return false;
        InterpreterProgram interp;
        us = micros([&] { ok = prepare_interpreter(program, interp); });
        free_interpreter(interp);
        free_program(program);
        return ok;
    }
    case CODE_E:
    case CODE_D: {
        // The generated code of the direction's default path alone, from its
        // program compiled beforehand.
        const Direction d = s == CODE_E ? Direction::ENCRYPT : Direction::DECRYPT;
        BlockProgram program;
        if (!compile_program(desc, d, native_costs(), program))
            return false;
        NativeCode code{};
        NativeResult r = NativeResult::NO_CODE;
        const DefaultCode what = s == CODE_E ? encrypt_code(fastest.encrypt) : decrypt_code(fastest.decrypt);
        us = micros([&] {
            if (what.from_desc && what.kind == NativeKind::ENCRYPT_PASSES)
                r = generate_pass_loop(desc, code);
            else if (what.from_desc)
                r = generate_grouped_encryption(desc, code);
            else if (what.generated)
                r = generate_native(program, what.kind, what.blocks, code);
        });
        free_native(code);
        free_program(program);
        return r != NativeResult::NO_MEMORY;
    }
    case TREE_CODE: {
        // F's code alone, which the TREE paths run.
        TreeCode code{};
        NativeResult r = NativeResult::NO_CODE;
        us = micros([&] { r = generate_tree_code(desc.node_list, desc.funcsize, code); });
        free_tree_code(code);
        return r != NativeResult::NO_MEMORY;
    }
    case ENGINE_LARGE_E:
        us = micros([&] {
            ok = BlockEnginePtr(create_block_engine(desc, {fastest.encrypt, portable.decrypt})) != nullptr;
        });
        return ok;
    case ENGINE_SMALL_E:
        us = micros([&] { ok = BlockEnginePtr(create_block_engine(desc, portable)) != nullptr; });
        return ok;
    case STAGES: break;
    }
    return false;
}

struct Totals {
    double log[STAGES] = {};
    int keys = 0;
};

bool measure(const std::string& name, const std::vector<unsigned char>& key, int runs, Totals& all, Totals& wide)
{
    CipherPtr desc(derive_cipher_bytes(key.data(), key.size()));
    if (!desc)
        return false;
    double best[STAGES];
    std::fill(best, best + STAGES, 1e30);
    for (int run = 0; run < runs; ++run)
        for (int s = 0; s < STAGES; ++s) {
            double us = 0;
            if (!stage(static_cast<Stage>(s), key, *desc, us))
                return false;
            best[s] = std::min(best[s], us);
        }
    const EnginePaths fastest = default_paths(*desc);
    std::printf("%-7s %5d %4d %3d %6d", name.c_str(), desc->words, desc->steps * desc->passes, desc->funcsize,
                desc->steps * desc->passes * desc->funcsize);
    for (double us : best)
        std::printf(" %9.1f", us);
    std::printf("  %s/%s\n", path_name(fastest.encrypt), path_name(fastest.decrypt));
    for (Totals* t : {&all, desc->words >= 16 ? &wide : nullptr}) {
        if (!t)
            continue;
        for (int s = 0; s < STAGES; ++s)
            t->log[s] += std::log(std::max(best[s], 0.1));
        ++t->keys;
    }
    return true;
}

void summary(const char* what, const Totals& t)
{
    if (!t.keys)
        return;
    std::printf("%-26s", what);
    for (double l : t.log)
        std::printf(" %9.1f", std::exp(l / t.keys));
    std::printf("  (%d keys)\n", t.keys);
}

}  // namespace

int main(int argc, char** argv)
{
    const int held_out = argc > 1 ? std::max(0, std::atoi(argv[1])) : 24;
    const unsigned seed = argc > 2 ? static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10)) : 1u;
    const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 7;
    std::printf("seed %u, %d held-out keys, microseconds, the least of %d runs; ops = rounds * funcsize\n", seed,
                held_out, runs);
    std::printf("%-7s %5s %4s %3s %6s", "key", "words", "rnds", "fs", "ops");
    for (const char* n : STAGE_NAMES)
        std::printf(" %9s", n);
    std::printf("  default paths\n");
    Totals bench_all, bench_wide, held_all, held_wide;
    for (int i = 0; i < BENCH_KEY_COUNT; ++i) {
        const std::string text = bench_key_text(i);
        if (!measure(std::string(1, text[0]), std::vector<unsigned char>(text.begin(), text.end()), runs,
                     bench_all, bench_wide)) {
            std::puts("Out of memory");
            return 1;
        }
    }
    std::mt19937 rng(seed);
    for (int i = 0; i < held_out; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "h%d", i + 1);
        if (!measure(name, held_out_key(rng), runs, held_all, held_wide)) {
            std::puts("Out of memory");
            return 1;
        }
    }
    std::puts("geometric means:");
    summary("bench keys", bench_all);
    summary("bench keys of 16+ words", bench_wide);
    summary("held-out keys", held_all);
    summary("held-out keys of 16+ words", held_wide);
    return 0;
}
