// How fast straight code runs as it grows, on this processor: the synthetic
// sweep behind the choice between one straight run of a key's encryption and
// a loop over its passes. A function of n instructions in eight independent
// chains, each instruction an add of a 32-bit constant, an xor of two
// registers or a rotation (the mix of the generated scalar code: 4.2 bytes an
// instruction), is called over and over; per size it prints the code's
// bytes, nanoseconds per instruction and, with the clock inferred from a
// chain of dependent adds, instructions per cycle. The least of seven timings.
// Run it pinned to one quiet core (taskset).
// Run: build/release/bench/front_end_bench [largest size in instructions, default 65536]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <sys/mman.h>

#include "bound_probes.h"

namespace {

// The instructions of one size: eight registers (eax, ecx, edx, esi, edi,
// r8d to r10d, none of them saved by the callee) in turn, so that eight
// chains run side by side, then ret.
std::vector<unsigned char> straight_code(int instructions)
{
    static const int REGS[8] = {0, 1, 2, 6, 7, 8, 9, 10};
    std::vector<unsigned char> code;
    for (int i = 0; i < instructions; ++i) {
        const int r = REGS[i % 8], s = REGS[(i + 3) % 8];
        const bool ext = r >= 8, ext_s = s >= 8;
        switch (i / 8 % 3) {
        case 0:  // add r, imm32
            if (ext)
                code.push_back(0x41);
            code.push_back(0x81);
            code.push_back(static_cast<unsigned char>(0xc0 | (r & 7)));
            for (int b = 0; b < 4; ++b)
                code.push_back(static_cast<unsigned char>((0x9e3779b9u * static_cast<unsigned>(i)) >> (8 * b)));
            break;
        case 1:  // xor r, s
            if (ext || ext_s)
                code.push_back(static_cast<unsigned char>(0x40 | (ext_s ? 4 : 0) | (ext ? 1 : 0)));
            code.push_back(0x31);
            code.push_back(static_cast<unsigned char>(0xc0 | ((s & 7) << 3) | (r & 7)));
            break;
        default:  // rol r, imm8
            if (ext)
                code.push_back(0x41);
            code.push_back(0xc1);
            code.push_back(static_cast<unsigned char>(0xc0 | (r & 7)));
            code.push_back(static_cast<unsigned char>(1 + i % 31));
            break;
        }
    }
    code.push_back(0xc3);
    return code;
}

}  // namespace

int main(int argc, char** argv)
{
    const int largest = argc > 1 ? std::max(1024, std::atoi(argv[1])) : 65536;
    const double add_chain = probes::seconds(probes::add_chain, 1 << 20) / (100.0 * (1 << 20));
    std::printf("clock %.2f GHz (a dependent add a cycle)\n", 1e-9 / add_chain);
    std::printf("%8s %8s %8s %6s\n", "instrs", "bytes", "ns/ins", "IPC");
    for (int n = 512; n <= largest; n *= 2) {
        for (int m : {n, n + n / 2}) {
            if (m > largest)
                break;
            const std::vector<unsigned char> code = straight_code(m);
            void* pages = mmap(nullptr, code.size(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (pages == MAP_FAILED) {
                std::puts("no code memory");
                return 1;
            }
            std::memcpy(pages, code.data(), code.size());
            if (mprotect(pages, code.size(), PROT_READ | PROT_EXEC) != 0) {
                std::puts("no executable code memory");
                return 1;
            }
            auto* run = reinterpret_cast<void (*)()>(pages);
            const int calls = std::max(16, (1 << 24) / m);
            double best = 1e30;
            for (int trial = 0; trial < 7; ++trial) {
                const auto start = std::chrono::steady_clock::now();
                for (int c = 0; c < calls; ++c)
                    run();
                const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
                best = std::min(best, took.count());
            }
            const double per = best / (static_cast<double>(calls) * m);
            std::printf("%8d %8zu %8.4f %6.2f\n", m, code.size(), per * 1e9, add_chain / per);
            munmap(pages, code.size());
        }
    }
    return 0;
}
