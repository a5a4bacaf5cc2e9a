// The three forms of generated encryption side by side, for the twelve bench
// keys and for held-out keys made from a printed seed: the straight scalar
// chain (native), the independent steps of each block in AVX2 lanes
// (native_grouped) and the chain that runs the code of one pass for every
// pass (native_passes; "-" where the passes differ in more than their
// constants and it gives way to the straight chain). Per key: its shape, the
// groups of steps the lanes take and their mean size, the instructions per
// block and the code bytes of each form (code_bench's counts), the
// nanoseconds per block of each (the least of the runs, the forms
// interleaved run by run, 256 KiB chained through the engine), the ratios of
// the straight chain's time to the others', and the form that the engine
// chooses. Run it pinned to one quiet core (taskset); the summary gives the
// geometric mean of the ratio of the chosen form to the straight one.
// Run: build/release/bench/encrypt_form_bench [held-out keys, default 24] [seed, default 1] [runs, default 5]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_keys.h"
#include "engine/block_engine.h"
#include "engine/compiler/block_program.h"
#include "engine/compiler/native_code.h"
#include "engine/compiler/step_groups.h"
#include "engine/engine_paths.h"

namespace {

constexpr std::size_t BYTES = 256 * 1024;
constexpr EncryptPath FORMS[] = {EncryptPath::NATIVE, EncryptPath::NATIVE_GROUPED, EncryptPath::NATIVE_PASSES};
constexpr int FORM_COUNT = 3;

// Nanoseconds per block of one pass over the buffer.
double time_blocks(const BlockEngine& engine, int words, std::vector<unsigned char>& data)
{
    const std::size_t bs = 4 * static_cast<std::size_t>(words);
    const std::size_t blocks = data.size() / bs;
    std::vector<std::uint32_t> chain(static_cast<std::size_t>(words), 7u);
    const auto start = std::chrono::steady_clock::now();
    engine_encrypt_blocks(engine, data.data(), blocks, chain.data());
    const auto end = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::nano>(end - start).count() / static_cast<double>(blocks);
}

// The form's counts (instructions of one block, code bytes).
NativeCounts counts_of(const CipherDesc& desc, EncryptPath form)
{
    NativeCode code;
    NativeResult r;
    if (form == EncryptPath::NATIVE_GROUPED) {
        r = generate_grouped_encryption(desc, code);
    } else if (form == EncryptPath::NATIVE_PASSES) {
        r = generate_pass_loop(desc, code);
    } else {
        BlockProgram program;
        if (!compile_program(desc, Direction::ENCRYPT, native_costs(), program))
            return {};
        r = generate_native(program, NativeKind::ENCRYPT_CHAIN, 1, code);
        free_program(program);
    }
    const NativeCounts n = r == NativeResult::DONE ? code.counts : NativeCounts{};
    free_native(code);
    return n;
}

struct Totals {
    double log_chosen = 0, log_best = 0;
    int keys = 0, lanes_chosen = 0, passes_chosen = 0;
};

// One line; false when an engine could not be made.
bool measure(const std::string& name, const CipherDesc& desc, int runs, Totals& totals)
{
    BlockEnginePtr engines[FORM_COUNT];
    for (int f = 0; f < FORM_COUNT; ++f) {
        engines[f].reset(create_block_engine(desc, {FORMS[f], DecryptPath::INTERPRETER}));
        if (!engines[f])
            return false;
    }
    std::vector<unsigned char> data(BYTES / (4 * desc.words) * (4 * desc.words), 1u);
    double best[FORM_COUNT] = {1e30, 1e30, 1e30};
    for (int run = 0; run < runs; ++run)
        for (int f = 0; f < FORM_COUNT; ++f)
            best[f] = std::min(best[f], time_blocks(*engines[f], desc.words, data));
    auto groups = std::make_unique<StepGroups>();
    group_steps(desc, true, *groups);
    const EncryptPath chosen = default_paths(desc).encrypt;
    const bool looped = engine_paths(*engines[2]).encrypt == EncryptPath::NATIVE_PASSES;
    const double ratio = best[0] / best[1], ratio_p = looped ? best[0] / best[2] : 1.0;
    const NativeCounts scalar = counts_of(desc, FORMS[0]), lanes = counts_of(desc, FORMS[1]),
                       loop = counts_of(desc, FORMS[2]);
    std::printf("%-10s %5d %4d*%-2d %3d %6d %5.2f %6d %6d %6d %6d %6d %6d %8.1f %8.1f %8.1f %6.2f %6.2f  %s\n",
                name.c_str(), desc.words, desc.steps, desc.passes, desc.funcsize, groups->count,
                static_cast<double>(groups->rounds) / groups->count, scalar.instructions, scalar.code_bytes,
                lanes.instructions, lanes.code_bytes, loop.instructions, loop.code_bytes, best[0], best[1],
                looped ? best[2] : 0.0, ratio, ratio_p, path_name(chosen));
    const double chosen_ratio = chosen == EncryptPath::NATIVE_GROUPED ? ratio
                                : chosen == EncryptPath::NATIVE_PASSES ? ratio_p
                                                                       : 1.0;
    totals.log_chosen += std::log(chosen_ratio);
    totals.log_best += std::log(std::max({ratio, ratio_p, 1.0}));
    totals.lanes_chosen += chosen == EncryptPath::NATIVE_GROUPED;
    totals.passes_chosen += chosen == EncryptPath::NATIVE_PASSES;
    ++totals.keys;
    return true;
}

void summary(const char* what, const Totals& t)
{
    std::printf("%s: %d keys, grouped form chosen for %d, the loop over the passes for %d; geometric mean of "
                "straight time / chosen form's time %.3f (with the fastest form of each key %.3f)\n",
                what, t.keys, t.lanes_chosen, t.passes_chosen, std::exp(t.log_chosen / t.keys),
                std::exp(t.log_best / t.keys));
}

}  // namespace

int main(int argc, char** argv)
{
    const int held_out = argc > 1 ? std::atoi(argv[1]) : 24;
    const unsigned seed = argc > 2 ? static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10)) : 1u;
    const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
    if (!path_available(EncryptPath::NATIVE_GROUPED)) {
        std::puts("no AVX2 lanes on this processor");
        return 0;
    }
    std::printf("seed %u, %d runs, ns per block of 256 KiB chained; ratio = native / native_grouped, ratio_p = "
                "native / native_passes\n",
                seed, runs);
    std::printf("%-10s %5s %7s %3s %6s %5s %6s %6s %6s %6s %6s %6s %8s %8s %8s %6s %6s  %s\n", "key", "words",
                "rounds", "fs", "groups", "size", "ins", "bytes", "ins_g", "bytes_g", "ins_p", "bytes_p", "native",
                "grouped", "passes", "ratio", "ratio_p", "chosen");
    Totals bench, held;
    for (int i = 0; i < BENCH_KEY_COUNT; ++i) {
        const std::string text = bench_key_text(i);
        CipherPtr desc(derive_cipher_bytes(reinterpret_cast<const unsigned char*>(text.data()), text.size()));
        if (!desc || !measure(std::string(1, text[0]), *desc, runs, bench)) {
            std::puts("Out of memory");
            return 1;
        }
    }
    std::mt19937 rng(seed);
    for (int i = 0; i < held_out; ++i) {
        const std::vector<unsigned char> key = held_out_key(rng);
        CipherPtr desc(derive_cipher_bytes(key.data(), key.size()));
        if (!desc || !measure("held" + std::to_string(i + 1), *desc, runs, held)) {
            std::puts("Out of memory");
            return 1;
        }
    }
    summary("bench keys", bench);
    if (held.keys)
        summary("held-out keys", held);
    return 0;
}
