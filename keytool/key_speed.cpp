/*
 * Times a cipher's engine and gives its rates in bytes per second. Each entry point builds one
 * engine and a pair of buffers per thread, then has rate run whole buffers through the engine
 * until a deadline. Threads share the engine but neither buffers nor counters, so they need no
 * lock. When the engine or a buffer cannot be had, the entry points return false before they write
 * to their output.
 */
#include "key_speed.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "engine/block_engine.h"

namespace {

using Clock = std::chrono::steady_clock;

// Each thread works on a buffer of its own, of this many bytes or at least
// one block, until `seconds` have passed.
constexpr std::size_t BUFFER_BYTES = 64 * 1024;

struct Buffers {
    std::size_t count = 0;  // blocks per buffer
    std::size_t bytes = 0;
    std::vector<std::unique_ptr<unsigned char[]>> plain, stored;
};

bool allocate(Buffers& b, const CipherDesc& desc, int threads)
{
    // A buffer holds whole blocks only: with 31 words a block is 124 bytes, so 528 blocks and
    // 65472 bytes are used.
    const std::size_t block = 4 * static_cast<std::size_t>(desc.words);
    b.count = std::max<std::size_t>(1, BUFFER_BYTES / block);
    b.bytes = b.count * block;
    for (int t = 0; t < threads; ++t) {
        // The trailing parentheses zero the bytes, so the first pass reads defined data.
        b.plain.emplace_back(new (std::nothrow) unsigned char[b.bytes]());
        b.stored.emplace_back(new (std::nothrow) unsigned char[b.bytes]());
        if (!b.plain.back() || !b.stored.back())
            return false;
    }
    return true;
}

// Bytes per second of `threads` threads that each run one direction over
// their buffer, again and again, for `seconds`.
double rate(const BlockEngine& engine, Buffers& b, bool encrypt, int threads, double seconds)
{
    std::vector<double> done(static_cast<std::size_t>(threads), 0.0);
    const Clock::time_point start = Clock::now();
    const Clock::time_point end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    auto work = [&](int t) {
        std::uint32_t chain[MAX_WORDS] = {};
        unsigned char* plain = b.plain[static_cast<std::size_t>(t)].get();
        unsigned char* stored = b.stored[static_cast<std::size_t>(t)].get();
        // The deadline is tested after a pass, so even a thread that starts late adds one buffer.
        do {
            if (encrypt)
                engine_encrypt_blocks(engine, stored, b.count, chain);
            else
                engine_decrypt_blocks(engine, stored, plain, b.count, chain);
            done[static_cast<std::size_t>(t)] += static_cast<double>(b.bytes);
        } while (Clock::now() < end);
    };
    std::vector<std::thread> pool;
    for (int t = 1; t < threads; ++t)
        pool.emplace_back(work, t);
    // The calling thread is worker 0, so one thread starts no other.
    work(0);
    for (std::thread& t : pool)
        t.join();
    // Read after the joins, so the passes that overrun the deadline count in the time as well as
    // in the bytes.
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    double bytes = 0;
    for (double d : done)
        bytes += d;
    return bytes / elapsed;
}

}  // namespace

bool measure_speed(const CipherDesc& desc, int threads, CipherSpeed& out)
{
    const BlockEnginePtr engine(create_block_engine(desc));
    Buffers b;
    if (!engine || !allocate(b, desc, threads))
        return false;
    constexpr double SECONDS = 0.02;
    out.threads = threads;
    out.encrypt_one = rate(*engine, b, true, 1, SECONDS);
    out.decrypt_one = rate(*engine, b, false, 1, SECONDS);
    out.encrypt_all = threads > 1 ? rate(*engine, b, true, threads, SECONDS) : out.encrypt_one;
    out.decrypt_all = threads > 1 ? rate(*engine, b, false, threads, SECONDS) : out.decrypt_one;
    return true;
}

bool measure_encrypt_speed(const CipherDesc& desc, double& bytes_per_second)
{
    const BlockEnginePtr engine(create_block_engine(desc));
    Buffers b;
    if (!engine || !allocate(b, desc, 1))
        return false;
    bytes_per_second = rate(*engine, b, true, 1, 0.005);
    return true;
}
