// Derivation from a large key file: the fold of every key byte dominates.
// Run: build/release/bench/derive_bench  (writes its 64 MiB key below $TMPDIR, or /tmp)
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "core/cipher_desc.h"
#include "temp_folder.h"

namespace {

// Both benchmarks credit each iteration with this count, so the file must hold exactly as many
// bytes.
constexpr std::size_t KEY_BYTES = 64u << 20;

std::string make_key_file(const TempFolder& folder)
{
    const std::string path = folder.path("key");
    std::vector<unsigned char> bytes(KEY_BYTES);
    // The fixed seed gives the same key in each run, so timings compare.
    std::mt19937 rng(1);
    for (auto& b : bytes)
        b = static_cast<unsigned char>(rng());
    std::FILE* key = std::fopen(path.c_str(), "wb");
    // The close is checked too, since buffered bytes may reach the disk only then.
    if (!key || std::fwrite(bytes.data(), 1, bytes.size(), key) != bytes.size() || std::fclose(key) != 0)
        std::abort();
    return path;
}

void derive_from_file(benchmark::State& state, const std::string& path)
{
    for (auto _ : state) {
        // Opened anew so that each derivation starts at byte zero; the open and close are timed as
        // well.
        std::FILE* key = std::fopen(path.c_str(), "rb");
        CipherPtr desc(derive_cipher(key));
        std::fclose(key);
        // Using a word of the result keeps the compiler from dropping the work.
        benchmark::DoNotOptimize(desc->K[0]);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * KEY_BYTES));
}

// The baseline: its time taken from derive_from_file's leaves roughly the cost of deriving.
void read_file_only(benchmark::State& state, const std::string& path)
{
    // Allocated once, outside the timing; 1024 full reads of 64 KiB cover the key, and the next
    // returns 0.
    std::vector<unsigned char> chunk(1 << 16);
    for (auto _ : state) {
        std::FILE* key = std::fopen(path.c_str(), "rb");
        while (std::fread(chunk.data(), 1, chunk.size(), key) > 0)
            benchmark::DoNotOptimize(chunk[0]);
        std::fclose(key);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * KEY_BYTES));
}

}  // namespace

int main(int argc, char** argv)
{
    const TempFolder folder("derive-bench");
    const std::string path = make_key_file(folder);
    // Registered at run time because the path is not known before; nothing runs until
    // RunSpecifiedBenchmarks.
    benchmark::RegisterBenchmark("read_64MiB_key", read_file_only, path)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("derive_from_64MiB_key", derive_from_file, path)->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
