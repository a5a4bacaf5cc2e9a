// Block throughput of the twelve benchmark keys: the reference evaluator, the
// program interpreter and every path this machine has, on chains of blocks
// (the paths that run many blocks at once encrypt a chain by the
// interpreter, so only the others are timed encrypting one) and, in an
// engine made for them, on independent blocks in both directions.
// Run: build/release/bench/block_bench [--benchmark_filter=...]
// Each benchmark also reports the key's shape and its operations per round:
// `tree` counts F's operators plus the key xor and the mix, `program` what
// the compiled program keeps of them.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <iterator>
#include <string>
#include <vector>

#include "bench_keys.h"
#include "core/block_transform.h"
#include "engine/block_engine.h"
#include "engine/compiler/block_program.h"
#include "engine/compiler/native_code.h"
#include "engine/engine_paths.h"

namespace {

// Blocks handed to the engine in one call, so a call's fixed cost is spread thin. With blocks of 8
// to 124 bytes a buffer is 32 KiB to 496 KiB, so keys with large blocks also work on more memory.
constexpr std::size_t CHAIN_BLOCKS = 4096;

// One benchmark key's derived cipher with its two operation counts per round, worked out once in
// main so that no benchmark has to compile a program for them.
struct Key {
    CipherPtr desc;
    double tree_ops;
    double program_ops;
};

// The registered benchmarks hold pointers to these elements, so the vector must be full before the
// first one is registered: a later push_back could move the elements and leave the pointers
// dangling.
std::vector<Key> keys;

// Called after the timed loop. `blocks` is the total over all iterations, because the library
// divides the bytes set here by the run's time to get the throughput.
void set_counters(benchmark::State& state, const Key& key, std::size_t blocks)
{
    const CipherDesc& d = *key.desc;
    state.SetBytesProcessed(static_cast<std::int64_t>(blocks * d.words * 4));
    state.counters["words"] = d.words;
    // A round is one step of one pass: 8 passes of 13 steps give 104.
    state.counters["rounds"] = d.passes * d.steps;
    state.counters["tree"] = key.tree_ops;
    state.counters["program"] = key.program_ops;
}

// The block is encrypted in place, so each iteration starts from the words that the one before it
// left.
void reference_encrypt(benchmark::State& state, const Key* key)
{
    std::vector<std::uint32_t> block(static_cast<std::size_t>(key->desc->words), 1u);
    std::size_t blocks = 0;
    for (auto _ : state) {
        E(*key->desc, block.data());
        // Keeps the compiler from dropping work whose result nothing else reads.
        benchmark::DoNotOptimize(block.data());
        ++blocks;
    }
    set_counters(state, *key, blocks);
}

void reference_decrypt(benchmark::State& state, const Key* key)
{
    std::vector<std::uint32_t> block(static_cast<std::size_t>(key->desc->words), 1u);
    std::size_t blocks = 0;
    for (auto _ : state) {
        D(*key->desc, block.data());
        benchmark::DoNotOptimize(block.data());
        ++blocks;
    }
    set_counters(state, *key, blocks);
}

// The engine is created before the loop, so its set-up is not timed. Its decryption path is never
// run here, hence the plain INTERPRETER.
void engine_encrypt(benchmark::State& state, const Key* key, EncryptPath path)
{
    BlockEnginePtr engine(create_block_engine(*key->desc, {path, DecryptPath::INTERPRETER}));
    const std::size_t words = static_cast<std::size_t>(key->desc->words);
    std::vector<std::uint32_t> chain(words, 7u);
    std::vector<unsigned char> data(CHAIN_BLOCKS * words * 4, 1u);
    std::size_t blocks = 0;
    for (auto _ : state) {
        engine_encrypt_blocks(*engine, data.data(), CHAIN_BLOCKS, chain.data());
        benchmark::DoNotOptimize(data.data());
        // One iteration is a whole call, so it counts for 4096 blocks.
        blocks += CHAIN_BLOCKS;
    }
    set_counters(state, *key, blocks);
}

void engine_decrypt(benchmark::State& state, const Key* key, DecryptPath path)
{
    BlockEnginePtr engine(create_block_engine(*key->desc, {EncryptPath::INTERPRETER, path}));
    const std::size_t words = static_cast<std::size_t>(key->desc->words);
    std::vector<std::uint32_t> chain(words, 7u);
    // Unlike encryption, which overwrites its data, decryption reads one buffer and writes another
    // of the same size.
    std::vector<unsigned char> stored(CHAIN_BLOCKS * words * 4, 1u), plain(stored.size());
    std::size_t blocks = 0;
    for (auto _ : state) {
        engine_decrypt_blocks(*engine, stored.data(), plain.data(), CHAIN_BLOCKS, chain.data());
        benchmark::DoNotOptimize(plain.data());
        blocks += CHAIN_BLOCKS;
    }
    set_counters(state, *key, blocks);
}

// Paths of either direction on independent blocks: both paths of an engine
// for them, the encryption path of the decryption path's name.
void engine_independent(benchmark::State& state, const Key* key, EnginePaths paths, Direction direction)
{
    // This use takes no chain words: the blocks are transformed in place, in the direction given
    // with each call.
    BlockEnginePtr engine(create_block_engine(*key->desc, paths, EngineUse::INDEPENDENT_BLOCKS));
    const std::size_t words = static_cast<std::size_t>(key->desc->words);
    std::vector<std::uint32_t> data(CHAIN_BLOCKS * words, 1u);
    std::size_t blocks = 0;
    for (auto _ : state) {
        engine_transform_independent(*engine, direction, data.data(), CHAIN_BLOCKS);
        benchmark::DoNotOptimize(data.data());
        blocks += CHAIN_BLOCKS;
    }
    set_counters(state, *key, blocks);
}

// The length covers the program's rounds together, so it is divided by them. A program that cannot
// be compiled gives 0, which then shows as the `program` counter.
double program_ops_per_round(const CipherDesc& desc)
{
    BlockProgram program;
    if (!compile_program(desc, Direction::ENCRYPT, native_costs(), program))
        return 0;
    // The cast comes before the division to keep the fraction: 1300 operations over 104 rounds are
    // 12.5, not 12. The fields are read before the program is freed.
    const double ops = static_cast<double>(program.length) / program.rounds;
    free_program(program);
    return ops;
}

}  // namespace

int main(int argc, char** argv)
{
    for (int i = 0; i < BENCH_KEY_COUNT; ++i) {
        const std::string text = bench_key_text(i);
        CipherPtr desc(derive_cipher_bytes(reinterpret_cast<const unsigned char*>(text.data()), text.size()));
        if (!desc) {
            std::puts("Out of memory");
            return 1;
        }
        // With a funcsize of 11 this is 10 operators plus the key xor and the mix, 12 in all.
        const double tree = desc->funcsize - 1 + 2;
        // Must come before the push_back, which moves the cipher out of `desc`.
        const double program = program_ops_per_round(*desc);
        keys.push_back({std::move(desc), tree, program});
    }
    for (int i = 0; i < BENCH_KEY_COUNT; ++i) {
        const Key* key = &keys[static_cast<std::size_t>(i)];
        // The slash also helps filters: "key1/" does not match key10, key11 or key12.
        const std::string name = "key" + std::to_string(i + 1) + "/";
        benchmark::RegisterBenchmark((name + "encrypt/reference").c_str(), reference_encrypt, key);
        for (EncryptPath path : ALL_ENCRYPT_PATHS)
            if (path_available(path) && path_blocks(path) == 1)
                benchmark::RegisterBenchmark((name + "encrypt/" + path_name(path)).c_str(), engine_encrypt, key,
                                             path);
        benchmark::RegisterBenchmark((name + "decrypt/reference").c_str(), reference_decrypt, key);
        for (DecryptPath path : ALL_DECRYPT_PATHS)
            if (path_available(path))
                benchmark::RegisterBenchmark((name + "decrypt/" + path_name(path)).c_str(), engine_decrypt, key,
                                             path);
        // Pairs the two lists by index, so both must keep their paths in the same order; otherwise
        // independent_E would be reported under another path's name.
        for (std::size_t p = 0; p < std::size(ALL_DECRYPT_PATHS); ++p) {
            const EnginePaths paths{ALL_ENCRYPT_PATHS[p], ALL_DECRYPT_PATHS[p]};
            // The engine is created with both paths, so both must be available even though each
            // benchmark runs one direction.
            if (!path_available(paths.encrypt) || !path_available(paths.decrypt))
                continue;
            for (const Direction direction : {Direction::ENCRYPT, Direction::DECRYPT})
                benchmark::RegisterBenchmark(
                    (name + (direction == Direction::ENCRYPT ? "independent_E/" : "independent_D/") +
                     path_name(paths.decrypt))
                        .c_str(),
                    engine_independent, key, paths, direction);
        }
    }
    // Takes the library's own flags, such as the filter, out of argv; it must run before the
    // benchmarks do.
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
