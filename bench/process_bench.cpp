// Whole processes against the emitted programs: for each of the twelve
// benchmark keys (or of held-out keys made from a printed seed), cipher_gen writes the key's encoder and decoder, and every
// C compiler at hand builds them (cc -O2, and gcc and clang with -O3
// -march=native where present). The same file of random bytes (64 MiB unless
// given) (in the page cache after
// a first pass) goes through `cipher_tool encrypt` (its default threads) and
// each emitted encoder, and its encryption through `cipher_tool decrypt` with
// one thread, with four (CIPHER_TOOL_THREADS) and with its default, and
// through each emitted decoder, the runs alternating. The table gives per key
// the median wall times, the ratio against the fastest build of the emitted
// programs (fastest emitted time / cipher_tool time: above 1, cipher_tool is
// faster), the peak memory of the decryptions on threads, and the geometric
// means of the ratios.
//
// Run: build/release/bench/process_bench [runs per program, default 3]
//        [held-out keys, default 0: the bench keys] [seed, default 1] [MiB, default 64]
// A held-out key is 1 to 256 random bytes (bench_keys.h); its key file is
// written in the folder below. A smaller file takes less time, but
// cipher_tool's start (some 8 ms here, the C library's programs 2 ms) weighs
// more in it: at 16 MiB that is a fifth of a one-thread decryption.
// It works in a fresh folder below $TMPDIR (default /tmp) and removes it
// afterwards.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench_keys.h"
#include "core/cipher_desc.h"
#include "temp_folder.h"

namespace {

struct Run {
    double seconds;    // wall time; negative when the program did not end with 0
    long peak_kib;     // largest resident set
};

// Runs a program with its arguments, standard output and error to /dev/null,
// with CIPHER_TOOL_THREADS set to `threads` when that is not empty.
Run run_timed(const std::vector<std::string>& argv, const char* threads = "")
{
    timespec start{}, end{};
    std::fflush(stdout);  // the child must not write out what this process has buffered
    clock_gettime(CLOCK_MONOTONIC, &start);
    const pid_t pid = fork();
    if (pid < 0)
        return {-1, 0};
    if (pid == 0) {
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        if (*threads)
            setenv("CIPHER_TOOL_THREADS", threads, 1);
        else
            unsetenv("CIPHER_TOOL_THREADS");
        if (!std::freopen("/dev/null", "w", stdout) || !std::freopen("/dev/null", "w", stderr))
            _exit(127);
        execvp(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    clock_gettime(CLOCK_MONOTONIC, &end);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return {-1, 0};
    return {static_cast<double>(end.tv_sec - start.tv_sec) + 1e-9 * static_cast<double>(end.tv_nsec - start.tv_nsec),
            usage.ru_maxrss};
}

bool same_contents(const std::string& a, const std::string& b)
{
    std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
    return std::equal(std::istreambuf_iterator<char>(fa), std::istreambuf_iterator<char>(),
                      std::istreambuf_iterator<char>(fb), std::istreambuf_iterator<char>());
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

[[noreturn]] void fail(const std::string& what)
{
    std::fprintf(stderr, "process_bench: %s\n", what.c_str());
    std::exit(1);
}

// A build of the emitted programs: the compiler and its options.
struct Peer {
    const char* name;
    std::vector<std::string> compile;
};

bool compiler_present(const char* name)
{
    return run_timed({name, "--version"}).seconds >= 0;
}

// A key of the table: its label and its bytes.
struct TableKey {
    std::string label;
    std::vector<unsigned char> bytes;
};

// One program run, its argument list, the thread setting and its times.
struct Timed {
    std::vector<std::string> argv;
    const char* threads;
    std::vector<double> seconds;
    long peak_kib = 0;
};

}  // namespace

int main(int argc, char** argv)
{
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const int held_out = argc > 2 ? std::max(0, std::atoi(argv[2])) : 0;
    const unsigned seed = argc > 3 ? static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10)) : 1u;
    const std::size_t plain_bytes = (argc > 4 ? std::max(1ul, std::strtoul(argv[4], nullptr, 10)) : 64ul) << 20;
    std::vector<TableKey> keys;
    if (held_out == 0) {
        for (int i = 0; i < BENCH_KEY_COUNT; ++i) {
            const std::string text = bench_key_text(i);
            keys.push_back({std::string(1, text[0]), {text.begin(), text.end()}});
        }
    } else {
        std::mt19937 rng(seed);
        for (int i = 0; i < held_out; ++i)
            keys.push_back({"h" + std::to_string(i + 1), held_out_key(rng)});
    }
    const TempFolder folder("process-bench");
    const std::filesystem::path& dir = folder.dir();
    const auto at = [&](const std::string& name) { return (dir / name).string(); };

    std::vector<Peer> peers = {{"cc -O2", {"cc", "-O2"}}};
    for (const char* compiler : {"gcc", "clang"})
        if (compiler_present(compiler))
            peers.push_back({compiler, {compiler, "-O3", "-march=native"}});

    {
        std::vector<unsigned char> bytes(plain_bytes);
        std::mt19937 rng(8);
        for (auto& b : bytes)
            b = static_cast<unsigned char>(rng());
        std::ofstream(at("plain"), std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }

    if (held_out)
        std::printf("seed %u, %d held-out keys of 1 to 256 random bytes; ", seed, held_out);
    std::printf("%d runs per program, %zu MiB, median wall time in seconds; emitted programs built with", runs,
                plain_bytes >> 20);
    for (std::size_t p = 0; p < peers.size(); ++p) {
        std::printf("%s %s", p ? "," : "", peers[p].compile[0].c_str());
        for (std::size_t o = 1; o < peers[p].compile.size(); ++o)
            std::printf(" %s", peers[p].compile[o].c_str());
    }
    std::printf(";\nratio = fastest emitted build / cipher_tool; d1, d4, dD: decryption with CIPHER_TOOL_THREADS=1, 4"
                " and unset; peak = largest resident set of d4 and dD\n\n");
    std::printf("%-4s %-20s | %6s", "key", "bs, rounds, funcsize", "tool-e");
    for (const Peer& p : peers)
        std::printf(" %6.6s", p.name);
    std::printf(" %5s | %6s %6s %6s", "ratio", "d1", "d4", "dD");
    for (const Peer& p : peers)
        std::printf(" %6.6s", p.name);
    std::printf(" %5s %5s %5s %7s\n", "r1", "r4", "rD", "peak");

    double log_enc = 0, log_dec1 = 0, log_dec4 = 0, log_decd = 0;
    for (const TableKey& table_key : keys) {
        const std::string key = at("key");
        std::ofstream(key, std::ios::binary)
            .write(reinterpret_cast<const char*>(table_key.bytes.data()),
                   static_cast<std::streamsize>(table_key.bytes.size()));
        CipherPtr desc(derive_cipher_bytes(table_key.bytes.data(), table_key.bytes.size()));
        if (!desc)
            fail("out of memory");
        char shape[64];
        std::snprintf(shape, sizeof shape, "%d, %d*%d, %d", desc->words * 4, desc->steps, desc->passes,
                      desc->funcsize);

        if (run_timed({CIPHER_GEN, key, "-e", at("enc.c"), "-d", at("dec.c")}).seconds < 0)
            fail("cipher_gen failed");
        // Runs in table order: cipher_tool -e, each encoder, cipher_tool -d
        // with 1 and 4 threads and the default, each decoder.
        std::vector<Timed> timed;
        timed.push_back({{CIPHER_TOOL, key, "encrypt", at("plain"), at("tool.enc")}, "", {}});
        for (std::size_t p = 0; p < peers.size(); ++p) {
            for (const char* side : {"enc", "dec"}) {
                std::vector<std::string> cc = peers[p].compile;
                const std::string exe = at(side + std::to_string(p));
                cc.insert(cc.end(), {"-o", exe, at(std::string(side) + ".c")});
                if (run_timed(cc).seconds < 0)
                    fail(std::string(peers[p].name) + " failed on the emitted programs");
            }
            timed.push_back({{at("enc" + std::to_string(p)), at("plain"), at("emitted.enc")}, "", {}});
        }
        timed.push_back({{CIPHER_TOOL, key, "decrypt", at("tool.enc"), at("tool.dec")}, "1", {}});
        timed.push_back({{CIPHER_TOOL, key, "decrypt", at("tool.enc"), at("tool4.dec")}, "4", {}});
        timed.push_back({{CIPHER_TOOL, key, "decrypt", at("tool.enc"), at("toold.dec")}, "", {}});
        for (std::size_t p = 0; p < peers.size(); ++p)
            timed.push_back({{at("dec" + std::to_string(p)), at("tool.enc"), at("emitted.dec")}, "", {}});

        // A first pass fills the page cache and checks that the files cross.
        for (const Timed& t : timed)
            if (run_timed(t.argv, t.threads).seconds < 0)
                fail("a program failed: " + t.argv[0]);
        for (const char* name : {"tool.dec", "tool4.dec", "toold.dec", "emitted.dec"})
            if (!same_contents(at(name), at("plain")))
                fail(std::string(name) + " differs from the plaintext for key " + table_key.label);

        for (int r = 0; r < runs; ++r)
            for (Timed& t : timed) {
                std::filesystem::remove(t.argv.back());
                const Run run = run_timed(t.argv, t.threads);
                if (run.seconds < 0)
                    fail("a program failed: " + t.argv[0]);
                t.seconds.push_back(run.seconds);
                t.peak_kib = std::max(t.peak_kib, run.peak_kib);
            }

        const std::size_t n = peers.size();
        std::vector<double> m;
        for (const Timed& t : timed)
            m.push_back(median(t.seconds));
        const double tool_e = m[0], tool_d1 = m[1 + n], tool_d4 = m[2 + n], tool_dd = m[3 + n];
        const double best_e = *std::min_element(m.begin() + 1, m.begin() + 1 + static_cast<long>(n));
        const double best_d = *std::min_element(m.begin() + 4 + static_cast<long>(n), m.end());
        log_enc += std::log(best_e / tool_e);
        log_dec1 += std::log(best_d / tool_d1);
        log_dec4 += std::log(best_d / tool_d4);
        log_decd += std::log(best_d / tool_dd);
        std::printf("%-4s %-20s | %6.3f", table_key.label.c_str(), shape, tool_e);
        for (std::size_t p = 0; p < n; ++p)
            std::printf(" %6.3f", m[1 + p]);
        std::printf(" %5.2f | %6.3f %6.3f %6.3f", best_e / tool_e, tool_d1, tool_d4, tool_dd);
        for (std::size_t p = 0; p < n; ++p)
            std::printf(" %6.3f", m[4 + n + p]);
        const long peak_kib = std::max(timed[2 + n].peak_kib, timed[3 + n].peak_kib);
        std::printf(" %5.2f %5.2f %5.2f %4ldMiB\n", best_d / tool_d1, best_d / tool_d4, best_d / tool_dd,
                    (peak_kib + 1023) / 1024);
        std::fflush(stdout);
    }
    const double count = static_cast<double>(keys.size());
    std::printf("\ngeometric means of the ratios: encryption %.2f, decryption d1 %.2f, d4 %.2f, dD %.2f\n",
                std::exp(log_enc / count), std::exp(log_dec1 / count), std::exp(log_dec4 / count),
                std::exp(log_decd / count));

    return 0;
}
