// Encrypting and decrypting a 16 MiB file with the sample key's cipher through
// the file streams, by the reference evaluator and by the block engine,
// beside a plain chunked copy of the same file.
// Run: build/release/bench/file_stream_bench  (writes its files below $TMPDIR, or /tmp)
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "core/cipher_desc.h"
#include "core/file_stream.h"
#include "engine/block_engine.h"
#include "temp_folder.h"

namespace {

// The shift gives 16 * 1,048,576 = 16,777,216 bytes, the length of the plain file and the byte
// count credited to each iteration.
constexpr std::size_t FILE_BYTES = 16u << 20;

// The folder must stay the first member: members are initialised in the order of declaration, and
// the three paths are built from it.
struct Files {
    TempFolder folder{"stream-bench"};
    std::string plain = folder.path("plain");
    std::string sealed = folder.path("sealed");
    std::string out = folder.path("out");
};

CipherPtr sample_cipher()
{
    std::FILE* key = std::fopen(SAMPLE_KEY, "rb");
    if (!key)
        std::abort();
    CipherPtr desc(derive_cipher(key));
    std::fclose(key);
    return desc;
}

using Operation = FileResult (*)(const BlockCoder&, std::FILE*, std::FILE*, const FileProgress*);

// The random words cost the same whatever they are.
constexpr StartWords BENCH_WORDS{};

// Supplies the start words that encrypt_file needs beyond the Operation signature, so that
// run_stream can call encryption, decryption and the plain copy alike.
FileResult encrypt_with_fixed_words(const BlockCoder& coder, std::FILE* in, std::FILE* out,
                                 const FileProgress* progress)
{
    return encrypt_file(coder, in, out, BENCH_WORDS, progress);
}

// The streams on the caller's thread alone.
FileResult decrypt_on_one_thread(const BlockCoder& coder, std::FILE* in, std::FILE* out,
                                 const FileProgress* progress)
{
    return decrypt_file(coder, in, out, progress);
}

// Each iteration opens and closes both files inside the timed loop, so those costs count in every
// row, the copy's included. The arguments are pointers kept from registration until the run, so
// what they point to must outlive RunSpecifiedBenchmarks.
void run_stream(benchmark::State& state, const BlockCoder* coder, Operation op, const std::string* in_path,
                const std::string* out_path)
{
    for (auto _ : state) {
        std::FILE* in = std::fopen(in_path->c_str(), "rb");
        // Mode "wb+" empties the output left by the previous iteration and also allows reading
        // back.
        std::FILE* out = std::fopen(out_path->c_str(), "wb+");
        if (op(*coder, in, out, nullptr) != FILE_DONE)
            std::abort();
        std::fclose(in);
        std::fclose(out);
    }
    // Decryption is credited with the plain size too, not the sealed file's, so the rates of all
    // rows compare directly.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * FILE_BYTES));
}

FileResult copy_only(const BlockCoder&, std::FILE* in, std::FILE* out, const FileProgress*)
{
    std::vector<unsigned char> chunk(1 << 16);
    std::size_t got;
    // The 16 MiB file takes 256 full chunks of 64 KiB; the next fread returns 0 and ends the loop.
    // Writing `got` bytes keeps a short last chunk exact.
    while ((got = std::fread(chunk.data(), 1, chunk.size(), in)) > 0)
        std::fwrite(chunk.data(), 1, got, out);
    return FILE_DONE;
}

}  // namespace

int main(int argc, char** argv)
{
    const Files files;
    std::vector<unsigned char> bytes(FILE_BYTES);
    // The fixed seed gives the same plain file in every run.
    std::mt19937 rng(1);
    for (auto& b : bytes)
        b = static_cast<unsigned char>(rng());
    std::FILE* plain = std::fopen(files.plain.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), plain);
    std::fclose(plain);

    const CipherPtr desc = sample_cipher();
    std::FILE* in = std::fopen(files.plain.c_str(), "rb");
    std::FILE* sealed = std::fopen(files.sealed.c_str(), "wb+");
    // Sealed once, by the reference coder; both decryption rows read this file, so the engine must
    // decrypt what the reference encrypted.
    if (encrypt_file(reference_coder(*desc), in, sealed, BENCH_WORDS) != FILE_DONE)
        std::abort();
    // Closing flushes the buffered bytes before the benchmarks reopen the files by path.
    std::fclose(in);
    std::fclose(sealed);

    const BlockEnginePtr engine(create_block_engine(*desc));
    if (!engine)
        std::abort();
    // The benchmarks hold the addresses of these two coders, so they stay in main's scope until
    // the run is over.
    const BlockCoder reference = reference_coder(*desc), fast = engine_coder(*desc, *engine);
    benchmark::RegisterBenchmark("copy_16MiB", run_stream, &reference, copy_only, &files.plain, &files.out)
        ->Unit(benchmark::kMillisecond);
    for (const auto& [name, coder] : {std::pair{"reference", &reference}, std::pair{"engine", &fast}}) {
        benchmark::RegisterBenchmark((std::string("encrypt_file_16MiB/") + name).c_str(), run_stream, coder,
                                     encrypt_with_fixed_words, &files.plain, &files.out)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((std::string("decrypt_file_16MiB/") + name).c_str(), run_stream, coder,
                                     decrypt_on_one_thread, &files.sealed, &files.out)
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
