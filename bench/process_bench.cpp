// Whole processes against the emitted programs: for each of the twelve
// benchmark keys, cipher_gen writes the key's encoder and decoder, `cc -O2`
// builds them, and the same 64 MiB file (in the page cache after a first
// pass) goes through `cipher_tool encrypt` and the emitted encoder, and its
// encryption through `cipher_tool decrypt` and the emitted decoder, the four
// runs alternating. The table gives per key the median wall times and the
// ratio (emitted time / cipher_tool time: above 1, cipher_tool is faster),
// and the geometric mean of the ratios over the keys.
//
// Run: build/release/bench/process_bench [runs per program, default 3]
// It works in a fresh folder below /tmp and removes it afterwards.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "bench_keys.h"
#include "core/cipher_desc.h"

namespace {

constexpr std::size_t PLAIN_BYTES = 64u << 20;

// Runs a program with its arguments, standard output to /dev/null; returns
// the wall time in seconds, or a negative value when it did not end with 0.
double run_timed(const std::vector<std::string>& argv)
{
    timespec start{}, end{};
    std::fflush(stdout);  // the child must not write out what this process has buffered
    clock_gettime(CLOCK_MONOTONIC, &start);
    const pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        if (!std::freopen("/dev/null", "w", stdout))
            _exit(127);
        execvp(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    clock_gettime(CLOCK_MONOTONIC, &end);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    return static_cast<double>(end.tv_sec - start.tv_sec) + 1e-9 * static_cast<double>(end.tv_nsec - start.tv_nsec);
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

}  // namespace

int main(int argc, char** argv)
{
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    char pattern[] = "/tmp/process-bench-XXXXXX";
    if (!mkdtemp(pattern))
        fail("cannot make a folder below /tmp");
    const std::filesystem::path dir = pattern;
    const auto at = [&](const std::string& name) { return (dir / name).string(); };

    {
        std::vector<unsigned char> bytes(PLAIN_BYTES);
        std::mt19937 rng(8);
        for (auto& b : bytes)
            b = static_cast<unsigned char>(rng());
        std::ofstream(at("plain"), std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }

    std::printf("%d runs per program, 64 MiB, median wall time in seconds; ratio = emitted / cipher_tool\n\n", runs);
    std::printf("%-4s %-28s | %8s %8s %6s | %8s %8s %6s\n", "key", "blocksize, rounds, funcsize", "tool -e", "emitted",
                "ratio", "tool -d", "emitted", "ratio");
    double log_enc = 0, log_dec = 0;
    for (int i = 0; i < BENCH_KEY_COUNT; ++i) {
        const std::string text = bench_key_text(i);
        const std::string key = at("key");
        std::ofstream(key, std::ios::binary) << text;
        CipherPtr desc(derive_cipher_bytes(reinterpret_cast<const unsigned char*>(text.data()), text.size()));
        if (!desc)
            fail("out of memory");
        char shape[64];
        std::snprintf(shape, sizeof shape, "%d, %d * %d, %d", desc->words * 4, desc->steps, desc->passes,
                      desc->funcsize);

        if (run_timed({CIPHER_GEN, key, "-e", at("enc.c"), "-d", at("dec.c")}) < 0)
            fail("cipher_gen failed");
        if (run_timed({"cc", "-O2", "-o", at("enc"), at("enc.c")}) < 0 ||
            run_timed({"cc", "-O2", "-o", at("dec"), at("dec.c")}) < 0)
            fail("cc failed on the emitted programs");

        // A first pass fills the page cache and checks that the files cross.
        const std::vector<std::string> tool_enc = {CIPHER_TOOL, key, "encrypt", at("plain"), at("tool.enc")};
        const std::vector<std::string> emitted_enc = {at("enc"), at("plain"), at("emitted.enc")};
        const std::vector<std::string> tool_dec = {CIPHER_TOOL, key, "decrypt", at("tool.enc"), at("tool.dec")};
        const std::vector<std::string> emitted_dec = {at("dec"), at("tool.enc"), at("emitted.dec")};
        for (const auto* cmd : {&tool_enc, &emitted_enc, &tool_dec, &emitted_dec})
            if (run_timed(*cmd) < 0)
                fail("a program failed: " + (*cmd)[0]);
        if (!same_contents(at("tool.dec"), at("plain")) || !same_contents(at("emitted.dec"), at("plain")))
            fail("the decrypted files differ from the plaintext for key \"" + text + "\"");

        std::vector<double> t[4];
        for (int r = 0; r < runs; ++r) {
            int which = 0;
            for (const auto* cmd : {&tool_enc, &emitted_enc, &tool_dec, &emitted_dec}) {
                std::filesystem::remove(cmd->back());
                const double s = run_timed(*cmd);
                if (s < 0)
                    fail("a program failed: " + (*cmd)[0]);
                t[which++].push_back(s);
            }
        }
        const double tool_e = median(t[0]), emitted_e = median(t[1]), tool_d = median(t[2]), emitted_d = median(t[3]);
        const double enc_ratio = emitted_e / tool_e;
        const double dec_ratio = emitted_d / tool_d;
        log_enc += std::log(enc_ratio);
        log_dec += std::log(dec_ratio);
        std::printf("%-4c %-28s | %8.3f %8.3f %6.2f | %8.3f %8.3f %6.2f\n", 'A' + i, shape, tool_e, emitted_e,
                    enc_ratio, tool_d, emitted_d, dec_ratio);
        std::fflush(stdout);
    }
    std::printf("\ngeometric mean of the ratios: encryption %.2f, decryption %.2f\n",
                std::exp(log_enc / BENCH_KEY_COUNT), std::exp(log_dec / BENCH_KEY_COUNT));

    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return 0;
}
