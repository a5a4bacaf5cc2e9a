// Cycles per block of the generated code against the bounds that the
// processor puts on it, for the twelve benchmark keys (or for held-out keys
// made from a printed seed).
//
// First the machine: the clock, inferred from a timed chain of dependent
// one-cycle adds, and the latencies and rates of the instructions that the
// generated code uses, measured by small loops (bound_probes.h). Then per
// key:
//   encryption, the chained generated code through the engine on a buffer
//   in memory: measured cycles per block against
//     decode  = instructions per block / 4 (the code runs from the decoders,
//               which take four instructions a cycle, when it is larger
//               than the op cache; code that fits it can beat this),
//     front   = the decode bound, or the code's bytes / the measured bytes
//               per cycle of long straight code from the same cache level,
//               whichever is higher ("fetch"); for code small enough for
//               the op cache, its measured rate ("opcache"),
//     ALU     = ALU operations / the measured ALU rate (register moves are
//               renamed away; pure loads and stores take no ALU),
//     imul    = products / the measured imul rate,
//     latency = the longest chain of the block chain in steady state: the
//               program's dependencies with the latency of the fastest form
//               the generator has for each operation, and block i + 1
//               waiting for block i's stored words;
//   decryption, the engine's multi-block call on one thread, and the AVX2
//   code alone on one call's blocks held in the first-level cache, against the
//   same kinds of bound per block (one call divided by its lanes): front
//   end, vector operations over the four vector pipes, each instruction class
//   at its measured rate, loads, stores, and the program's longest chain.
// The instruction mix comes from objdump over the generated code.
//
// With the table of a process_bench run as its argument it also gives the
// ratios against the fastest emitted programs that cipher_tool would reach
// if the generated code ran at its highest bound (the process time less
// the cycles above the bound); the table of a bench/decrypt_io.sh run after
// it replaces the one-thread decryption's times and the emitted decoder's.
//
// Run: build/release/bench/bound_bench [--held-out N [seed, default 1]] [process_bench table [decrypt_io table]]
// With --held-out the keys are N held-out keys, h1 to hN, the same that
// process_bench and encrypt_form_bench make from the same seed.
// It works in a fresh folder below $TMPDIR (default /tmp) and removes it.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bench_keys.h"
#include "bound_probes.h"
#include "core/cipher_desc.h"
#include "engine/block_engine.h"
#include "engine/compiler/block_program.h"
#include "engine/compiler/native_code.h"
#include "engine/engine_paths.h"
#include "temp_folder.h"

#if !defined(__x86_64__)
int main()
{
    std::puts("bound_bench measures x86-64 code; nothing to do on this processor");
    return 0;
}
#else

namespace {

// Latencies in cycles and rates in instructions per cycle, measured.
struct Machine {
    double hz;
    double alu_rate, move_lat, imul_lat, imul_rate, load_lat, load_rate, store_rate, link_lat;
    double vadd_lat, vadd_rate, vmul_lat, vmul_rate, vshiftv_lat, vshiftv_rate, vshift_rate;
    double vperm_lat, vperm_rate, vblend_lat, vblend_rate, vload_rate, vbroadcast_rate, vstore_rate;
    double pair_rate[10];        // PAIR_NAMES, alternating
    // No-ops per cycle of straight code (bound_probes.h): from 96 KiB, from
    // 28 KiB and from the op cache.
    double l2_nop8, l2_nop4, l1_nop4, l1_nop6, op_cache_nop8;
};

constexpr const char* PAIR_NAMES[] = {"mul+shiftv", "mul+shift", "mul+blend", "shiftv+blend", "shift+blend",
                                      "perm+blend", "perm+mul",  "perm+shift", "perm+add",    "mul+add"};

constexpr std::uint64_t PROBE_LOOPS = 200000;
constexpr std::uint64_t CLOCK_LOOPS = 2000000;

// Cycles per second: a body of the clock's probe takes ten cycles.
double measure_clock(std::uint64_t loops = CLOCK_LOOPS)
{
    return static_cast<double>(loops) * 100 / probes::seconds(probes::add_chain, loops);
}

// The probes go round five times, each keeping its shortest time, so that a
// moment of other work on the core does not count.
Machine measure_machine()
{
    Machine m{};
    struct Entry {
        probes::Probe probe;
        int ops;  // instructions of a body
        double* field;
        bool rate;
        double seconds;
    };
    Entry entries[] = {
        {probes::add_rate, 8, &m.alu_rate, true, 1e30},
        {probes::move_chain, 1, &m.move_lat, false, 1e30},
        {probes::imul_chain, 1, &m.imul_lat, false, 1e30},
        {probes::imul_rate, 4, &m.imul_rate, true, 1e30},
        {probes::load_chain, 1, &m.load_lat, false, 1e30},
        {probes::load_rate, 12, &m.load_rate, true, 1e30},
        {probes::store_rate, 12, &m.store_rate, true, 1e30},
        {probes::store_xor_chain, 1, &m.link_lat, false, 1e30},
        {probes::vadd_chain, 1, &m.vadd_lat, false, 1e30},
        {probes::vadd_rate, 12, &m.vadd_rate, true, 1e30},
        {probes::vmul_chain, 1, &m.vmul_lat, false, 1e30},
        {probes::vmul_rate, 12, &m.vmul_rate, true, 1e30},
        {probes::vshiftv_chain, 1, &m.vshiftv_lat, false, 1e30},
        {probes::vshiftv_rate, 12, &m.vshiftv_rate, true, 1e30},
        {probes::vshift_rate, 12, &m.vshift_rate, true, 1e30},
        {probes::vperm_chain, 1, &m.vperm_lat, false, 1e30},
        {probes::vperm_rate, 12, &m.vperm_rate, true, 1e30},
        {probes::vblend_chain, 1, &m.vblend_lat, false, 1e30},
        {probes::vblend_rate, 12, &m.vblend_rate, true, 1e30},
        {probes::vload_rate, 12, &m.vload_rate, true, 1e30},
        {probes::vbroadcast_rate, 12, &m.vbroadcast_rate, true, 1e30},
        {probes::vstore_rate, 12, &m.vstore_rate, true, 1e30},
        {probes::mul_shiftv_rate, 12, &m.pair_rate[0], true, 1e30},
        {probes::mul_shift_rate, 12, &m.pair_rate[1], true, 1e30},
        {probes::mul_blend_rate, 12, &m.pair_rate[2], true, 1e30},
        {probes::shiftv_blend_rate, 12, &m.pair_rate[3], true, 1e30},
        {probes::shift_blend_rate, 12, &m.pair_rate[4], true, 1e30},
        {probes::perm_blend_rate, 12, &m.pair_rate[5], true, 1e30},
        {probes::perm_mul_rate, 12, &m.pair_rate[6], true, 1e30},
        {probes::perm_shift_rate, 12, &m.pair_rate[7], true, 1e30},
        {probes::perm_add_rate, 12, &m.pair_rate[8], true, 1e30},
        {probes::mul_add_rate, 12, &m.pair_rate[9], true, 1e30},
        {probes::fetch_l2_nop8, 1200, &m.l2_nop8, true, 1e30},
        {probes::fetch_l2_nop4, 2400, &m.l2_nop4, true, 1e30},
        {probes::fetch_l1_nop4, 700, &m.l1_nop4, true, 1e30},
        {probes::fetch_l1_nop6, 480, &m.l1_nop6, true, 1e30},
        {probes::op_cache_nop8, 100, &m.op_cache_nop8, true, 1e30},
    };
    for (int pass = 0; pass < 5; ++pass) {
        m.hz = std::max(m.hz, measure_clock());
        for (Entry& e : entries)
            e.seconds = std::min(e.seconds, probes::seconds(e.probe, PROBE_LOOPS));
    }
    for (const Entry& e : entries) {
        const double cycles = e.seconds * m.hz / (static_cast<double>(PROBE_LOOPS) * 10 * e.ops);
        *e.field = e.rate ? 1 / cycles : cycles;
    }
    return m;
}

void print_machine(const Machine& m)
{
    std::printf("clock: %.3f GHz, inferred from a timed chain of dependent one-cycle adds (no hardware counters);"
                "\ncycles below are seconds x the clock so measured, for each key's timings just before them.\n",
                m.hz / 1e9);
    std::printf("measured, scalar: add %.2f/cycle; a chain of mov, mov, add %.2f cycles; imul latency %.2f,"
                " %.2f/cycle;\n  indexed load latency %.2f; loads %.2f/cycle, stores %.2f/cycle; chain link (store,"
                " next pointer, xor of the stored word)\n  latency %.2f\n",
                m.alu_rate, m.move_lat, m.imul_lat, m.imul_rate, m.load_lat, m.load_rate, m.store_rate, m.link_lat);
    std::printf("measured, 256-bit: latency/rate per cycle: vpaddd %.2f/%.2f, vpmulld %.2f/%.2f, vpsllvd %.2f/%.2f,"
                " vpslld -/%.2f,\n  vpermd %.2f/%.2f, vpblendvb %.2f/%.2f; loads %.2f/cycle, vpbroadcastd from memory"
                " %.2f/cycle, stores %.2f/cycle\n",
                m.vadd_lat, m.vadd_rate, m.vmul_lat, m.vmul_rate, m.vshiftv_lat, m.vshiftv_rate, m.vshift_rate,
                m.vperm_lat, m.vperm_rate, m.vblend_lat, m.vblend_rate, m.vload_rate, m.vbroadcast_rate,
                m.vstore_rate);
    std::printf("measured, pairs of 256-bit classes alternating, per cycle:");
    for (std::size_t i = 0; i < std::size(PAIR_NAMES); ++i)
        std::printf("%s %s %.2f", i ? "," : "", PAIR_NAMES[i], m.pair_rate[i]);
    std::printf("\nmeasured, front end, no-ops per cycle: from 96 KiB of straight code, 8-byte %.2f (%.1f bytes) and"
                " 4-byte %.2f (%.1f bytes);\n  from 28 KiB, 4-byte %.2f (%.1f bytes) and 6-byte %.2f (%.1f bytes);"
                " from the op cache, 8-byte %.2f\n",
                m.l2_nop8, 8 * m.l2_nop8, m.l2_nop4, 4 * m.l2_nop4, m.l1_nop4, 4 * m.l1_nop4, m.l1_nop6,
                6 * m.l1_nop6, m.op_cache_nop8);
}

// ---- the instruction mix, from objdump ----

struct Mix {
    int instructions = 0;
    int moves = 0;   // register to register: renamed, no ALU
    int loads = 0;   // scalar loads, alone or inside an operation
    int stores = 0;  // scalar stores
    int alu = 0;     // scalar operations on an ALU (lea, mov of an immediate and cmp included)
    int imul = 0;
    int vec = 0;  // vector operations on a vector pipe, the classes below included
    int vmul = 0, vshiftv = 0, vshift = 0, vperm = 0, vblend = 0;
    int vloads = 0;  // 256-bit loads, alone, inside an operation or broadcast
    int vstores = 0;
};

bool starts(const std::string& s, const char* prefix)
{
    return s.rfind(prefix, 0) == 0;
}

void classify_vector(Mix& mix, const std::string& op, bool memory, bool memory_first)
{
    if (starts(op, "vmovdq") || starts(op, "vmovup") || starts(op, "vmovap")) {
        mix.vstores += memory_first;
        mix.vloads += memory && !memory_first;
        mix.moves += !memory;
        return;
    }
    if (starts(op, "vpbroadcast")) {
        ++mix.vloads;
        return;
    }
    if (op == "vzeroupper")
        return;
    ++mix.vec;
    mix.vloads += memory;
    mix.vmul += op == "vpmulld";
    mix.vshiftv += op == "vpsllvd" || op == "vpsrlvd";
    mix.vshift += op == "vpslld" || op == "vpsrld";
    mix.vperm += op == "vpermd";
    mix.vblend += op == "vpblendvb" || op == "vblendvps";
}

void classify(Mix& mix, const std::string& op, const std::string& operands)
{
    ++mix.instructions;
    const std::string first = operands.substr(0, operands.find(','));
    const bool memory = operands.find('[') != std::string::npos;
    const bool memory_first = first.find('[') != std::string::npos;
    if (op[0] == 'v') {
        classify_vector(mix, op, memory, memory_first);
        return;
    }
    if (op == "mov") {
        const std::string second = operands.substr(operands.find(',') + 1);
        const bool immediate = starts(second, "0x") || std::isdigit(static_cast<unsigned char>(second[0])) ||
                               second[0] == '-';
        mix.stores += memory_first;
        mix.loads += memory && !memory_first;
        mix.moves += !memory && !immediate;
        mix.alu += !memory && immediate;
        return;
    }
    if (op[0] == 'j' || op == "ret" || op == "push" || op == "pop" || op == "nop")
        return;
    ++mix.alu;
    mix.loads += memory && op != "lea";
    mix.imul += op == "imul";
}

struct Line {
    long address;
    std::string op, operands;
};

// The code's instructions, disassembled by objdump from a file in `dir`.
std::vector<Line> disassemble(const NativeCode& code, const std::filesystem::path& dir)
{
    const std::string file = (dir / "code.bin").string();
    std::ofstream(file, std::ios::binary)
        .write(static_cast<const char*>(code.entry), static_cast<std::streamsize>(code.counts.code_bytes));
    const std::string command = "objdump -D -b binary -m i386:x86-64 -M intel " + file + " 2>/dev/null";
    std::vector<Line> lines;
    std::FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return lines;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe)) {
        std::string text(buffer);
        std::vector<std::string> fields;
        std::stringstream split(text);
        for (std::string f; std::getline(split, f, '\t');)
            fields.push_back(f);
        if (fields.size() < 3 || fields[0].find(':') == std::string::npos)
            continue;
        std::string instr = fields[2].substr(0, fields[2].find('#'));
        instr.erase(instr.find_last_not_of(" \n") + 1);
        const std::size_t space = instr.find(' ');
        Line line{std::strtol(fields[0].c_str(), nullptr, 16), instr.substr(0, space), ""};
        if (space != std::string::npos)
            line.operands = instr.substr(instr.find_first_not_of(' ', space));
        lines.push_back(line);
    }
    pclose(pipe);
    return lines;
}

// The mix of the loop that runs once per block (from the target of its
// backward jump to the jump), or of the whole code when it has no loop.
Mix mix_of(const std::vector<Line>& lines)
{
    long from = 0, to = lines.empty() ? 0 : lines.back().address;
    for (const Line& l : lines)
        if (l.op == "jne") {
            const long target = std::strtol(l.operands.c_str(), nullptr, 16);
            if (target < l.address) {
                from = target;
                to = l.address;
            }
        }
    Mix mix;
    for (const Line& l : lines)
        if (l.address >= from && l.address <= to)
            classify(mix, l.op, l.operands);
    return mix;
}

// ---- the longest chain of a program ----

// Cycles from each operand to the result, for the fastest form of the
// operation that the generator has.
struct OpLatency {
    double a, b;
};

// The operation's latencies in the generator's plan, which says which
// products leave out their + 1 and which operations are looked up in tables.
OpLatency scalar_latency(const Machine& m, const NativePlanOp& in)
{
    const double lookup = 1 + m.load_lat + 1;  // and, load, xor
    switch (in.op) {
    case PROG_M:
    case PROG_MI: {
        const double l = m.imul_lat + (in.fold ? 0 : 1);
        return {l, l};
    }
    case PROG_T: return {1, lookup};
    case PROG_TK: return {0, in.lookup ? 1 + m.load_lat : lookup};
    case PROG_R: return {2, 3};
    case PROG_RI: return {2, 0};
    case PROG_RK: return {0, in.lookup ? 1 + m.load_lat : 3};
    case PROG_MIX_A:
    case PROG_MIX_S: return {1, 2};
    case PROG_X:
    case PROG_A:
    case PROG_S:
    case PROG_XI:
    case PROG_AI:
    case PROG_SK:
    case PROG_MIX_X:
    case PROG_END: return {1, 1};
    }
    return {1, 1};
}

OpLatency vector_latency(const Machine& m, const NativePlanOp& in)
{
    const double add = m.vadd_lat;
    const double lookup = std::max(m.vperm_lat, add) + 2 * m.vblend_lat + add;
    const double r_by_b = 3 * add + m.vshiftv_lat;  // and, xor, shift, or
    switch (in.op) {
    case PROG_M:
    case PROG_MI: return {m.vmul_lat + (in.fold ? 0 : add), m.vmul_lat + (in.fold ? 0 : add)};
    case PROG_T: return {add, lookup};
    case PROG_TK: return {0, lookup};
    case PROG_R: return {m.vshiftv_lat + add, r_by_b};
    case PROG_RI: return {2 * add, 0};
    case PROG_RK: return {0, r_by_b};
    case PROG_MIX_X:
    case PROG_MIX_A:
    case PROG_MIX_S: return {add, 2 * add};
    case PROG_X:
    case PROG_A:
    case PROG_S:
    case PROG_XI:
    case PROG_AI:
    case PROG_SK:
    case PROG_END: return {add, add};
    }
    return {add, add};
}

using LatencyOf = OpLatency (*)(const Machine&, const NativePlanOp&);

// The ready times of the output words after one pass of the planned
// program, with the input words ready at `ready`.
void run_chain(const BlockProgram& p, const std::vector<NativePlanOp>& plan, const std::vector<OpLatency>& lat,
               std::vector<double>& ready)
{
    int regs = p.regs;  // the plan's own registers included
    for (const NativePlanOp& in : plan)
        regs = std::max(regs, in.dst + 1);
    std::vector<double> at(static_cast<std::size_t>(regs), 0);
    for (int w = 0; w < p.words; ++w)
        at[static_cast<std::size_t>(w)] = ready[static_cast<std::size_t>(w)];
    for (std::size_t i = 0; i < plan.size(); ++i) {
        const NativePlanOp& in = plan[i];
        double t = 0;
        if (reads_a(in.op))
            t = std::max(t, at[static_cast<std::size_t>(in.a)] + lat[i].a);
        if (reads_b(in.op))
            t = std::max(t, at[static_cast<std::size_t>(in.b)] + lat[i].b);
        at[static_cast<std::size_t>(in.dst)] = t;
    }
    for (int w = 0; w < p.words; ++w)
        ready[static_cast<std::size_t>(w)] = at[p.out_map[w]];
}

struct Chain {
    double one_block;  // the longest path from the input words to the output words
    double chained;    // cycles per block of a chain of blocks, `link` between them
};

Chain longest_chain(const Machine& m, const BlockProgram& p, const std::vector<NativePlanOp>& plan, LatencyOf latency,
                    double link)
{
    std::vector<OpLatency> lat;
    for (const NativePlanOp& in : plan)
        lat.push_back(latency(m, in));
    std::vector<double> ready(static_cast<std::size_t>(p.words), 0);
    run_chain(p, plan, lat, ready);
    const double one = *std::max_element(ready.begin(), ready.end());
    // In a chain, block i + 1 starts from block i's words; the steady state
    // is the growth over many blocks.
    constexpr int blocks = 64;
    double at_half = 0;
    for (int b = 1; b < blocks; ++b) {
        for (double& r : ready)
            r += link;
        run_chain(p, plan, lat, ready);
        if (b == blocks / 2)
            at_half = *std::max_element(ready.begin(), ready.end());
    }
    const double last = *std::max_element(ready.begin(), ready.end());
    return {one, (last - at_half) / (blocks - 1 - blocks / 2)};
}

// ---- timing ----

constexpr std::size_t BUFFER_BYTES = 256 * 1024;

// Seconds of one call of f: the shortest of three timings, each of enough
// calls to last some ten milliseconds.
template <typename F>
double seconds_per_call(F f)
{
    using clock = std::chrono::steady_clock;
    int calls = 1;
    for (;;) {
        const auto start = clock::now();
        for (int c = 0; c < calls; ++c)
            f();
        if (std::chrono::duration<double>(clock::now() - start).count() > 0.01)
            break;
        calls *= 2;
    }
    double best = 1e30;
    for (int trial = 0; trial < 3; ++trial) {
        const auto start = clock::now();
        for (int c = 0; c < calls; ++c)
            f();
        best = std::min(best, std::chrono::duration<double>(clock::now() - start).count() / calls);
    }
    return best;
}

struct Generated {
    BlockProgram program{};
    std::vector<NativePlanOp> plan;  // the generator's own plan of the program
    NativeCode code{};
    Mix mix;
};

// The code of one key and kind, and its mix; false without code or without
// objdump.
bool generate(Generated& g, const CipherDesc& desc, Direction direction, NativeKind kind, int blocks,
              const std::filesystem::path& dir)
{
    if (!compile_program(desc, direction, native_costs(), g.program))
        return false;
    g.plan.resize(2 * static_cast<std::size_t>(g.program.length));
    const int planned = plan_native(g.program, kind, g.plan.data());
    if (planned < 0)
        return false;
    g.plan.resize(static_cast<std::size_t>(planned));
    if (generate_native(g.program, kind, blocks, g.code) != NativeResult::DONE)
        return false;
    const std::vector<Line> lines = disassemble(g.code, dir);
    g.mix = mix_of(lines);
    return !lines.empty();
}

// One key: its engine, the generated code it runs, buffers, and the
// shortest times seen.
struct KeyWork {
    const CipherDesc* desc = nullptr;
    BlockEnginePtr engine;        // the scalar chain, whose code the bounds weigh, and the default decryption
    BlockEnginePtr form_engine;  // where the engine encrypts in another form by default (native_grouped,
                                 // native_passes): that form
    Generated enc, dec;
    int lanes = 0;
    std::size_t block_bytes = 0, count = 0;
    std::vector<unsigned char> blocks, plain;
    std::vector<std::uint32_t> chain;
    std::vector<unsigned char> group, group_prev, group_plain;  // one call's blocks, with the code's room
    double enc_cycles = 1e30, dec_cycles = 1e30, kernel_cycles = 1e30;  // per block
    double form_cycles = 1e30;

    KeyWork() = default;
    KeyWork(const KeyWork&) = delete;
    KeyWork& operator=(const KeyWork&) = delete;
    ~KeyWork()
    {
        for (Generated* g : {&enc, &dec}) {
            free_native(g->code);
            free_program(g->program);
        }
    }
};

bool prepare(KeyWork& k, const CipherDesc& desc, const std::filesystem::path& dir)
{
    k.desc = &desc;
    const EnginePaths paths = default_paths(desc);
    k.engine.reset(create_block_engine(desc, {EncryptPath::NATIVE, paths.decrypt}));
    if (!k.engine || engine_paths(*k.engine).encrypt != EncryptPath::NATIVE)
        return false;
    if (paths.encrypt != EncryptPath::NATIVE) {
        k.form_engine.reset(create_block_engine(desc, {paths.encrypt, DecryptPath::INTERPRETER}));
        if (!k.form_engine)
            return false;
    }
    k.lanes = path_blocks(engine_paths(*k.engine).decrypt);
    if (!generate(k.enc, desc, Direction::ENCRYPT, NativeKind::ENCRYPT_CHAIN, 1, dir) ||
        !generate(k.dec, desc, Direction::DECRYPT, NativeKind::BLOCK_LANES_CHAINED, k.lanes, dir))
        return false;
    k.block_bytes = 4 * static_cast<std::size_t>(desc.words);
    k.count = BUFFER_BYTES / k.block_bytes / static_cast<std::size_t>(k.lanes) * static_cast<std::size_t>(k.lanes);
    k.blocks.assign(k.count * k.block_bytes, 0x5a);
    k.plain.resize(k.blocks.size());
    k.chain.assign(static_cast<std::size_t>(desc.words), 1);
    // The AVX2 code reads and writes up to 28 bytes past its blocks.
    k.group.assign(static_cast<std::size_t>(k.lanes) * k.block_bytes + 28, 0x5a);
    k.group_prev.assign(k.block_bytes + 28, 0xa5);
    k.group_plain.resize(k.group.size());
    return true;
}

// One round of the three timings of a key, in cycles of the clock measured
// just before: the clock of a shared machine drifts with its load.
void time_key(KeyWork& k)
{
    const double n = static_cast<double>(k.count) / measure_clock(CLOCK_LOOPS / 10);
    const double e = seconds_per_call([&] { engine_encrypt_blocks(*k.engine, k.blocks.data(), k.count, k.chain.data()); });
    k.enc_cycles = std::min(k.enc_cycles, e / n);
    if (k.form_engine) {
        const double l = seconds_per_call(
            [&] { engine_encrypt_blocks(*k.form_engine, k.blocks.data(), k.count, k.chain.data()); });
        k.form_cycles = std::min(k.form_cycles, l / n);
    }
    const double d = seconds_per_call(
        [&] { engine_decrypt_blocks(*k.engine, k.blocks.data(), k.plain.data(), k.count, k.chain.data()); });
    k.dec_cycles = std::min(k.dec_cycles, d / n);
    const std::size_t calls = k.count / static_cast<std::size_t>(k.lanes);
    const double c = seconds_per_call([&] {
        for (std::size_t i = 0; i < calls; ++i)
            run_native_lanes(k.dec.code, k.group.data(), k.group_prev.data(), k.group_plain.data());
    });
    k.kernel_cycles = std::min(k.kernel_cycles, c / n);
}

// ---- the tables ----

struct Bound {
    const char* name;
    double cycles;
};

Bound highest(std::initializer_list<Bound> bounds)
{
    return *std::max_element(bounds.begin(), bounds.end(),
                             [](const Bound& x, const Bound& y) { return x.cycles < y.cycles; });
}

// The front end: four instructions a cycle from the decoders, and no more
// bytes a cycle than long straight code of no-ops gets through: from the
// second-level cache for code larger than the first-level instruction
// cache (32 KiB), else from the first level with more instructions than
// the op cache holds.
// Code of at most half as many instructions as the op cache holds (4096)
// runs from it instead, at its measured six a cycle.
constexpr int L1I_BYTES = 32 * 1024;
constexpr int OP_CACHE_FIT = 2048;

Bound front_end(const Machine& m, const NativeCounts& c, double per)
{
    if (c.instructions <= OP_CACHE_FIT)
        return {"opcache", c.instructions / m.op_cache_nop8 / per};
    const double decode = c.instructions / 4.0;
    const double fetch = c.code_bytes / (c.code_bytes > L1I_BYTES ? 8 * m.l2_nop8 : 6 * m.l1_nop6);
    return {fetch > decode ? "fetch" : "decode", std::max(decode, fetch) / per};
}

// What the reachable ratios need of one key, in cycles per block.
struct KeyResult {
    int block_bytes = 0;
    double enc_measured = 0, enc_bound = 0;
    double dec_engine = 0, dec_kernel = 0, dec_bound = 0;
    // The highest bound but the front end's: what code that escaped the
    // decoders (from the op cache) could reach at best.
    double enc_execute = 0, dec_execute = 0;
};

void print_encrypt_header()
{
    std::printf("\nencryption (generated chain code through the engine, %zu KiB in memory), cycles per block;"
                " latency: the chain's steady state,\n1 block: the longest path through one block alone:\n",
                BUFFER_BYTES / 1024);
    std::printf(
        "bounds: decode = instructions / 4; front = decode, or the code's bytes / the bytes per cycle of long straight"
        "\ncode above (8-byte no-ops from 96 KiB for code over 32 KiB, 6-byte ones from 28 KiB for smaller code), if"
        "\nhigher (fetch), or for code of at most 2048 instructions, instructions / the op cache's rate (opcache);"
        "\nALU = ALU operations (moves, pure loads and stores not counted) / the add rate; imul = products / the imul"
        "\nrate; latency: every operation at its fastest form's latency (add, xor, sub, lea, shifts 1; imul as"
        "\nmeasured, M + 1 unless folded; R 2 from the value, 3 from the count; a lookup in P, or of R in its table:"
        "\nand + the indexed load latency (+ the xor)), each block waiting for the last one's stored words through"
        "\nthe chain link above; the bounds are those of the scalar chain (native); form: the one the engine takes,"
        "\nand where it takes another than the straight chain (the groups of steps in AVX2 lanes, native_grouped, or"
        "\nthe loop over the passes, native_passes), its measured cycles\n");
    std::printf("%-3s %4s %6s %6s %6s %5s %5s %5s %5s | %8s | %7s %7s %7s %6s %7s %7s | %-7s %5s | %-13s %8s\n",
                "key", "bs", "ops", "bytes", "instr", "moves", "loads", "store", "imul", "measured", "decode", "front",
                "ALU", "imul", "latency", "1 block", "highest", "meas/", "form", "cycles");
}

void encrypt_row(const Machine& m, const std::string& name, const KeyWork& k, KeyResult& result)
{
    const Generated& g = k.enc;
    const double measured = k.enc_cycles;
    const Chain chain_cycles = longest_chain(m, g.program, g.plan, scalar_latency, m.link_lat);
    const NativeCounts& c = g.code.counts;
    const Bound decode{"decode", c.instructions / 4.0};
    const Bound front = front_end(m, c, 1);
    const Bound alu{"ALU", g.mix.alu / m.alu_rate};
    const Bound imul{"imul", g.mix.imul / m.imul_rate};
    const Bound latency{"latency", chain_cycles.chained};
    const Bound top = highest({front, alu, imul, latency});
    std::printf("%-3s %4zu %6d %6d %6d %5d %5d %5d %5d | %8.1f | %7.1f %7.1f %7.1f %6.1f %7.1f %7.1f | %-7s %5.2f | ",
                name.c_str(), k.block_bytes, g.program.length, c.code_bytes, c.instructions, c.moves, g.mix.loads,
                g.mix.stores, g.mix.imul, measured, decode.cycles, front.cycles, alu.cycles, imul.cycles,
                latency.cycles, chain_cycles.one_block, top.name, measured / top.cycles);
    if (k.form_engine)
        std::printf("%-13s %8.1f\n", path_name(engine_paths(*k.form_engine).encrypt), k.form_cycles);
    else
        std::printf("%-13s %8s\n", path_name(EncryptPath::NATIVE), "-");
    if (c.instructions != g.mix.instructions)
        std::printf("    (objdump finds %d instructions in the loop)\n", g.mix.instructions);
    result.block_bytes = static_cast<int>(k.block_bytes);
    result.enc_measured = measured;
    result.enc_bound = top.cycles;
    result.enc_execute = highest({alu, imul, latency}).cycles;
}

void print_decrypt_header()
{
    std::printf("\ndecryption (default AVX2 path, one thread, %zu KiB in memory), cycles per block; engine = the"
                " multi-block call,\ncode = the generated AVX2 code alone on one call's blocks in L1; per block ="
                " per call / lanes:\n",
                BUFFER_BYTES / 1024);
    std::printf("bounds: decode, front as for encryption; pipes = vector operations / 4 (four vector pipes: vpaddd"
                " runs 4 a cycle);\nmul, shiftv, perm, blend = the class's instructions / its rate alone above"
                " (vpmulld, the variable shifts and\nvpblendvb on two pipes, vpermd slower); loads = 256-bit loads"
                " (moves, broadcasts, memory operands) / their rate;\nstores / their rate; latency = the program's"
                " longest chain at the measured vector latencies, over the lanes of one call\n");
    std::printf("%-3s %5s %6s %6s %6s %5s %5s %5s %5s %5s %5s | %6s %6s | %6s %6s %6s %6s %6s %6s %6s %6s %6s %7s |"
                " %-7s %5s\n",
                "key", "lanes", "bytes", "instr", "vec", "mul", "shv", "shi", "perm", "blend", "load", "engine",
                "code", "decode", "front", "pipes", "mul", "shiftv", "perm", "blend", "loads", "stores", "latency",
                "highest", "code/");
}

void decrypt_row(const Machine& m, const std::string& name, const KeyWork& k, KeyResult& result)
{
    const Mix& x = k.dec.mix;
    const double per = k.lanes;
    const double engine_cycles = k.dec_cycles;
    const double kernel = k.kernel_cycles;
    const Bound decode{"decode", k.dec.code.counts.instructions / 4.0 / per};
    const Bound front = front_end(m, k.dec.code.counts, per);
    const Bound pipes{"pipes", x.vec / 4.0 / per};
    const Bound mul{"mul", x.vmul / m.vmul_rate / per};
    const Bound shiftv{"shiftv", x.vshiftv / m.vshiftv_rate / per};
    const Bound perm{"perm", x.vperm / m.vperm_rate / per};
    const Bound blend{"blend", x.vblend / m.vblend_rate / per};
    const Bound loads{"loads", x.vloads / m.vload_rate / per};
    const Bound stores{"stores", x.vstores / m.vstore_rate / per};
    const Bound latency{"latency", longest_chain(m, k.dec.program, k.dec.plan, vector_latency, 0).one_block / per};
    const Bound top = highest({front, pipes, mul, shiftv, perm, blend, loads, stores, latency});
    std::printf("%-3s %5d %6d %6.0f %6.0f %5.0f %5.0f %5.0f %5.0f %5.0f %5.0f | %6.1f %6.1f | %6.1f %6.1f %6.1f %6.1f"
                " %6.1f %6.1f %6.1f %6.1f %6.1f %7.1f | %-7s %5.2f\n",
                name.c_str(), k.lanes, k.dec.code.counts.code_bytes, k.dec.code.counts.instructions / per,
                x.vec / per, x.vmul / per, x.vshiftv / per, x.vshift / per, x.vperm / per, x.vblend / per,
                x.vloads / per, engine_cycles, kernel, decode.cycles, front.cycles, pipes.cycles, mul.cycles,
                shiftv.cycles, perm.cycles, blend.cycles, loads.cycles, stores.cycles, latency.cycles, top.name,
                kernel / top.cycles);
    result.dec_engine = engine_cycles;
    result.dec_kernel = kernel;
    result.dec_bound = top.cycles;
    result.dec_execute = highest({pipes, mul, shiftv, perm, blend, loads, stores, latency}).cycles;
}

// ---- the reachable ratios ----

// One row of a process_bench table: cipher_tool's times and the fastest
// emitted programs'.
struct ProcessRow {
    double tool_e = 0, emitted_e = 0, tool_d1 = 0, emitted_d = 0;
};

std::vector<double> numbers(const std::string& text)
{
    std::vector<double> v;
    std::stringstream in(text);
    for (std::string word; in >> word;)
        if (std::isdigit(static_cast<unsigned char>(word[0])))
            v.push_back(std::atof(word.c_str()));
    return v;
}

// The rows of the keys named from a process_bench table, with d1 and the
// emitted decoder from a decrypt_io.sh table given after it (pinned
// shortest times); none when the process_bench table lacks a key.
std::vector<ProcessRow> read_tables(int count, char** paths, const std::vector<std::string>& names)
{
    std::vector<ProcessRow> rows(names.size());
    std::vector<bool> seen(names.size(), false);
    for (int p = 0; p < count; ++p) {
        std::ifstream in(paths[p]);
        for (std::string line; std::getline(in, line);) {
            const auto named = std::find_if(names.begin(), names.end(),
                                            [&](const std::string& n) { return line.rfind(n + " ", 0) == 0; });
            if (named == names.end())
                continue;
            const auto key = static_cast<std::size_t>(named - names.begin());
            std::vector<std::string> parts;
            std::stringstream split(line);
            for (std::string part; std::getline(split, part, '|');)
                parts.push_back(part);
            ProcessRow& row = rows[key];
            if (parts.size() == 3) {
                // process_bench: | tool-e, the emitted builds, ratio | d1, d4, the emitted builds, r1, r4, peak
                const std::vector<double> e = numbers(parts[1]), d = numbers(parts[2]);
                if (e.size() < 3 || d.size() < 6 || d.size() - 5 != e.size() - 2)
                    continue;
                row.tool_e = e[0];
                row.emitted_e = *std::min_element(e.begin() + 1, e.end() - 1);
                row.tool_d1 = d[0];
                row.emitted_d = *std::min_element(d.begin() + 2, d.end() - 3);
                seen[key] = true;
            } else if (parts.size() == 4) {
                // decrypt_io.sh: chunk, copy | d1, share | emitted, share | ratio, limit
                const std::vector<double> d = numbers(parts[1]), e = numbers(parts[2]);
                if (!d.empty() && !e.empty()) {
                    row.tool_d1 = d[0];
                    row.emitted_d = e[0];
                }
            }
        }
    }
    return std::count(seen.begin(), seen.end(), false) == 0 ? rows : std::vector<ProcessRow>{};
}

// The process time had the generated code taken `cycles` per block
// instead of the `measured`: the cycles saved leave the run, none are added.
double time_at(double process, double blocks, double measured, double cycles, double hz)
{
    return process - blocks * (measured - std::min(measured, cycles)) / hz;
}

template <typename Ratio>
double geometric_mean(std::size_t n, Ratio ratio)
{
    double sum = 0;
    for (std::size_t k = 0; k < n; ++k)
        sum += std::log(ratio(k));
    return std::exp(sum / static_cast<double>(n));
}

// The share of its bound that the code would have to reach for the mean of
// ratio(k, share) to meet the target (ratio falls as the share grows).
template <typename Ratio>
double share_for(double target, Ratio ratio, std::size_t n)
{
    double low = 0, high = 1;
    for (int step = 0; step < 40; ++step) {
        const double mid = (low + high) / 2;
        (geometric_mean(n, [&](std::size_t k) { return ratio(k, mid); }) >= target ? low : high) = mid;
    }
    return low;
}

void print_reachable(const Machine& m, const std::vector<std::string>& names, const std::vector<KeyResult>& keys,
                     const std::vector<ProcessRow>& rows)
{
    constexpr double file_bytes = 64.0 * 1024 * 1024;  // process_bench's file
    const auto blocks = [&](std::size_t k) { return file_bytes / keys[k].block_bytes; };
    // Encryption with the code at `share` of its bound; d1 with the AVX2 code
    // at that share and the engine's work beside it as measured, or without
    // that work.
    const auto enc = [&](std::size_t k, double share) {
        return rows[k].emitted_e / time_at(rows[k].tool_e, blocks(k), keys[k].enc_measured,
                                           share * keys[k].enc_bound, m.hz);
    };
    const auto dec = [&](std::size_t k, double share) {
        return rows[k].emitted_d / time_at(rows[k].tool_d1, blocks(k), keys[k].dec_kernel,
                                           share * keys[k].dec_bound, m.hz);
    };
    const auto bare = [&](std::size_t k, double share) {
        return rows[k].emitted_d / time_at(rows[k].tool_d1, blocks(k), keys[k].dec_engine,
                                           share * keys[k].dec_bound, m.hz);
    };
    const auto enc_exec = [&](std::size_t k) {
        return rows[k].emitted_e / time_at(rows[k].tool_e, blocks(k), keys[k].enc_measured, keys[k].enc_execute, m.hz);
    };
    const auto dec_exec = [&](std::size_t k) {
        return rows[k].emitted_d / time_at(rows[k].tool_d1, blocks(k), keys[k].dec_kernel, keys[k].dec_execute, m.hz);
    };
    const auto dec_floor = [&](std::size_t k) {
        return rows[k].emitted_d / time_at(rows[k].tool_d1, blocks(k), keys[k].dec_engine, keys[k].dec_execute, m.hz);
    };
    const auto today_e = [&](std::size_t k) { return rows[k].emitted_e / rows[k].tool_e; };
    const auto today_d = [&](std::size_t k) { return rows[k].emitted_d / rows[k].tool_d1; };
    std::printf("\nreachable ratios (fastest emitted program / cipher_tool) from the tables given: today, and"
                " with the generated code\nat its highest bound (the process time less blocks x the cycles above"
                " it, at the clock above); d1 bare: also without the\nengine's work beside the code (engine - code);"
                " exec: at the highest bound but the front end's (code that ran\nfrom the op cache with no more"
                " instructions), that work kept; floor: exec without it:\n");
    std::printf("%-3s | %6s %6s %6s | %6s %6s %6s %6s %6s\n", "key", "enc", "at bnd", "exec", "d1", "at bnd", "bare",
                "exec", "floor");
    for (std::size_t k = 0; k < keys.size(); ++k)
        std::printf("%-3s | %6.2f %6.2f %6.2f | %6.2f %6.2f %6.2f %6.2f %6.2f\n", names[k].c_str(),
                    today_e(k), enc(k, 1), enc_exec(k), today_d(k), dec(k, 1), bare(k, 1), dec_exec(k), dec_floor(k));
    const std::size_t n = keys.size();
    const auto at_one = [](auto f) { return [f](std::size_t k) { return f(k, 1.0); }; };
    std::printf("geo | %6.2f %6.2f %6.2f | %6.2f %6.2f %6.2f %6.2f %6.2f\n", geometric_mean(n, today_e),
                geometric_mean(n, at_one(enc)), geometric_mean(n, enc_exec), geometric_mean(n, today_d),
                geometric_mean(n, at_one(dec)), geometric_mean(n, at_one(bare)), geometric_mean(n, dec_exec),
                geometric_mean(n, dec_floor));
    std::printf("encryption 1.6x needs every key's code at %.2f of its highest bound; d1 4x at %.2f (the"
                " engine's work beside the code kept), %.2f (without)\n",
                share_for(1.6, enc, n), share_for(4.0, dec, n), share_for(4.0, bare, n));
}

}  // namespace

int main(int argc, char** argv)
{
    if (!native_available(NativeKind::ENCRYPT_CHAIN) || !native_available(NativeKind::BLOCK_LANES_CHAINED)) {
        std::puts("bound_bench needs the generated scalar and AVX2 code; this processor has not both");
        return 0;
    }
    const TempFolder folder("bound-bench");
    const std::filesystem::path& dir = folder.dir();
    const Machine machine = measure_machine();
    print_machine(machine);

    // The keys: the twelve, or held-out ones from the seed.
    int arg = 1;
    std::vector<std::string> names;
    std::vector<std::vector<unsigned char>> key_bytes;
    if (argc > 2 && std::string(argv[1]) == "--held-out") {
        const int held_out = std::atoi(argv[2]);
        arg = 3;
        unsigned seed = 1;
        if (argc > 3 && std::isdigit(static_cast<unsigned char>(argv[3][0]))) {
            seed = static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10));
            arg = 4;
        }
        std::printf("seed %u, %d held-out keys of 1 to 256 random bytes\n", seed, held_out);
        std::mt19937 rng(seed);
        for (int i = 0; i < held_out; ++i) {
            names.push_back(std::string("h").append(std::to_string(i + 1)));
            key_bytes.push_back(held_out_key(rng));
        }
    } else {
        for (int i = 0; i < BENCH_KEY_COUNT; ++i) {
            const std::string text = bench_key_text(i);
            names.emplace_back(1, static_cast<char>('A' + i));
            key_bytes.emplace_back(text.begin(), text.end());
        }
    }
    const std::size_t count = names.size();

    std::vector<CipherPtr> descs;
    std::vector<KeyWork> work(count);
    bool ok = true;
    for (std::size_t i = 0; i < count && ok; ++i) {
        descs.emplace_back(derive_cipher_bytes(key_bytes[i].data(), key_bytes[i].size()));
        ok = descs.back() && prepare(work[i], *descs.back(), dir);
    }
    if (!ok) {
        std::fprintf(stderr, "bound_bench: no generated code, no memory or no objdump\n");
        return 1;
    }
    // Rounds over all keys, each time keeping the shortest: a moment of
    // other work on the core spoils one round of one key, not the table.
    for (int round = 0; round < 3; ++round)
        for (KeyWork& k : work)
            time_key(k);

    std::vector<KeyResult> keys(count);
    print_encrypt_header();
    for (std::size_t i = 0; i < count; ++i)
        encrypt_row(machine, names[i], work[i], keys[i]);
    print_decrypt_header();
    for (std::size_t i = 0; i < count; ++i)
        decrypt_row(machine, names[i], work[i], keys[i]);
    std::printf("\nclock at the end: %.3f GHz\n", measure_clock() / 1e9);
    if (argc > arg) {
        const std::vector<ProcessRow> rows = read_tables(argc - arg, argv + arg, names);
        if (rows.empty())
            std::printf("\nno complete process_bench table among the files given\n");
        else
            print_reachable(machine, names, keys, rows);
    }
    return 0;
}

#endif
