/*
 * Runs a cipher's block transform, and chains of blocks, by one of several interchangeable
 * implementations chosen separately for each direction. Every implementation is a row of function
 * pointers in ENCRYPT_ROWS or DECRYPT_ROWS, and the engine_ functions that transform blocks look
 * up the row named by the engine's paths and call through it. Creation compiles a program,
 * prepares the interpreter and generates code as the paths need, and replaces a path whose code
 * cannot be had, so the stored paths tell what runs rather than what was asked for. After creation
 * the engine is used as const, and a chain's state lives in the caller's chain words.
 */
#include "block_engine.h"

#include <cstring>
#include <string_view>

#include "core/allocation.h"
#include "core/block_chain.h"
#include "core/block_transform.h"
#include "core/byte_order.h"
#include "engine/compiler/block_program.h"
#include "engine/compiler/native_code.h"
#include "engine_paths.h"
#include "program_interpreter.h"
#include "vector_lanes.h"

// The memory comes from core_alloc by a cast, so no constructor runs, and free_block_engine hands
// each member to its release function whether or not the chosen paths filled it. A new member must
// cope with both.
struct BlockEngine {
    // Held by address: the description must outlive the engine.
    const CipherDesc* desc;  // for the REFERENCE and TREE paths
    // With NATIVE_PASSES only its words field is set, because the run functions read the block
    // length from here even when no program was compiled.
    BlockProgram encryption;  // compiled unless the direction's path is REFERENCE
    BlockProgram decryption;
    // Also needed by the vector and lane rows, which run single blocks, and in the encryption's
    // case whole chains, through the interpreter.
    InterpreterProgram interpreted_encryption;
    InterpreterProgram interpreted_decryption;
    NativeCode native_encryption;  // the code of the encryption path's row, when it runs generated code
    NativeCode native_decryption;  // the same for the decryption path
    // Tells which kind of call the lane code cannot serve: independent blocks when true, chains
    // when false. That kind goes to the AVX2 kernel.
    bool chained_lanes;            // native_decryption is BLOCK_LANES_CHAINED code
    TreeCode tree;                 // F's code, for the TREE paths of either direction
    // The paths after any fallback; row() is indexed with these.
    EnginePaths paths;
};

namespace {

// The width of the NATIVE decryption row, handed to generate_native. The padding buffers in
// decrypt_blocks_native hold four blocks, so a larger value than 4 needs larger buffers there.
constexpr int NATIVE_INTERLEAVED_BLOCKS = 2;
// As a chaining value it leaves the xor without effect, so chained code run on one block gives the
// bare E or D.
constexpr std::uint32_t ZERO_BLOCK[MAX_WORDS] = {};

const BlockProgram& program_of(const BlockEngine& engine, Direction direction)
{
    return direction == Direction::ENCRYPT ? engine.encryption : engine.decryption;
}

const InterpreterProgram& interpreted_of(const BlockEngine& engine, Direction direction)
{
    return direction == Direction::ENCRYPT ? engine.interpreted_encryption : engine.interpreted_decryption;
}

const NativeCode& native_of(const BlockEngine& engine, Direction direction)
{
    return direction == Direction::ENCRYPT ? engine.native_encryption : engine.native_decryption;
}

// The generated scalar decryption runs whole groups of interleaved blocks;
// the last, short group goes through a copy padded with zero blocks.
void decrypt_blocks_native(const NativeCode& code, const unsigned char* stored, unsigned char* plain,
                           std::size_t count, const std::uint32_t* chain)
{
    const std::size_t bs = static_cast<std::size_t>(code.block_bytes);
    const std::size_t groups = static_cast<std::size_t>(code.interleaved);
    // The count rounded down to whole groups: 5 blocks in groups of 2 give whole = 4 and one block
    // for the padded group; 1 block gives whole = 0, and the padded group does all the work.
    const std::size_t whole = count / groups * groups;
    run_native_decrypt(code, stored, chain, plain, whole);
    if (whole == count)
        return;
    // Zeroed so that the blocks after the real ones are defined input; their output is dropped by
    // the last copy.
    unsigned char in[4 * MAX_WORDS * 4] = {}, out[4 * MAX_WORDS * 4];
    std::memcpy(in, stored + whole * bs, (count - whole) * bs);
    std::uint32_t prev[MAX_WORDS];
    const int words = code.block_bytes / 4;
    // The padded group continues the chain from the stored block before it, or from the caller's
    // chain when there is none. That block is read after the whole groups have been written, so
    // plain must not overlap stored.
    if (whole == 0)
        std::memcpy(prev, chain, bs);
    else
        load_block(prev, stored + (whole - 1) * bs, words);
    // Runs a full group although only count - whole of its blocks are real.
    run_native_decrypt(code, in, prev, out, groups);
    std::memcpy(plain + whole * bs, out, (count - whole) * bs);
}

// The generated chained lane code decrypts the blocks of one call where they
// lie when the data after them has room for its reads and stores past them;
// the last call goes through copies with that room.
void decrypt_blocks_native_lanes(const NativeCode& code, const unsigned char* stored, unsigned char* plain,
                                 std::size_t count, const std::uint32_t* chain)
{
    const std::size_t bs = static_cast<std::size_t>(code.block_bytes);
    const std::size_t lanes = static_cast<std::size_t>(code.lanes);
    // The caller's chain holds just one block of words; this copy gives the lane code bytes to
    // read past it.
    unsigned char first[4 * MAX_WORDS + LANE_CODE_ROOM] = {};
    store_block(first, chain, code.block_bytes / 4);
    for (std::size_t base = 0; base < count; base += lanes) {
        const unsigned char* src = stored + base * bs;
        // From the second call on, the block before is read from the stored data itself, so the
        // output must not have overwritten it.
        const unsigned char* prev = base == 0 ? first : src - bs;
        // With 20 blocks of 16 bytes and 8 lanes, the call at 0 has 12 blocks or 192 bytes after
        // it and the call at 8 has 64; each is compared with LANE_CODE_ROOM. The call at 16 has 4
        // blocks left, fewer than the lanes, and goes through the copies. What a direct call
        // stores past its own blocks falls on blocks that later calls write, so the calls must run
        // in rising order.
        if (count - base >= lanes && (count - base - lanes) * bs >= LANE_CODE_ROOM) {
            run_native_lanes(code, src, prev, plain + base * bs);
            continue;
        }
        // The block before goes in front of the copy: the reads past it
        // would otherwise leave the data for a short last call.
        const std::size_t m = count - base < lanes ? count - base : lanes;
        // 33 blocks are the block before and up to 32 lanes, which makes 32 the largest width this
        // function can run. The lanes past m stay zero.
        unsigned char in[33 * 4 * MAX_WORDS + LANE_CODE_ROOM] = {}, out[32 * 4 * MAX_WORDS + LANE_CODE_ROOM];
        std::memcpy(in, prev, bs);
        std::memcpy(in + bs, src, m * bs);
        run_native_lanes(code, in + bs, in, out);
        // Only the m real blocks leave the copy; the output of the padding lanes and the stores
        // past them stay behind.
        std::memcpy(plain + base * bs, out, m * bs);
    }
}

// Independent blocks of host-order words go through a copy of up to 32
// blocks as little-endian bytes, with room after them for the generated
// lane code, where run transforms them in place.
template <typename Run>
void through_copies(std::uint32_t* blocks, std::size_t count, int words, std::size_t per_call, Run run)
{
    const std::size_t w = static_cast<std::size_t>(words);
    // Holds 32 blocks, so per_call must not exceed 32. It is zeroed once, not per call: after 32
    // of 40 blocks, the second call fills slots 0 to 7 and slots 8 to 31 still hold results of the
    // first.
    unsigned char copy[32 * 4 * MAX_WORDS + LANE_CODE_ROOM] = {};
    for (std::size_t base = 0; base < count; base += per_call) {
        const std::size_t m = count - base < per_call ? count - base : per_call;
        for (std::size_t l = 0; l < m; ++l)
            store_block(copy + 4 * w * l, blocks + (base + l) * w, words);
        // run may transform more slots than m, as the lane code does; only the first m are copied
        // back.
        run(copy, m);
        for (std::size_t l = 0; l < m; ++l)
            load_block(blocks + (base + l) * w, copy + 4 * w * l, words);
    }
}

// The blocks are copied 32 at a time whatever the lanes are, so a kernel of 8 lanes is handed up
// to four times its width in one call. The null chain marks the blocks as unlinked.
void independent_vector(const BlockEngine& engine, Direction direction, VectorIsa isa, int lanes,
                        std::uint32_t* blocks, std::size_t count)
{
    const BlockProgram& program = program_of(engine, direction);
    through_copies(blocks, count, program.words, 32, [&](unsigned char* copy, std::size_t m) {
        vector_run_blocks(program, isa, lanes, copy, copy, m, nullptr);
    });
}

// ---- how each path runs

// The cipher's definition, on the engine's description.
template <Direction DIRECTION>
void block_reference(const BlockEngine& engine, std::uint32_t* block)
{
    (DIRECTION == Direction::ENCRYPT ? E : D)(*engine.desc, block);
}

// The definition's rounds with F's generated code.
template <Direction DIRECTION>
void block_tree(const BlockEngine& engine, std::uint32_t* block)
{
    // Takes the key words and rounds from the description, since the TREE paths compile no
    // program.
    const CipherDesc& desc = *engine.desc;
    // Set whenever a TREE path is in force: create_block_engine moves the direction to REFERENCE
    // if the code could not be generated, so there is no test here.
    const TreeFunction f = engine.tree.f;
    // Binds the description's P, leaving the two arguments that the round functions supply.
    const auto round = [&](std::uint32_t k, std::uint32_t d) { return f(k, d, desc.P); };
    if constexpr (DIRECTION == Direction::ENCRYPT)
        encrypt_rounds(desc, block, round);
    else
        decrypt_rounds(desc, block, round);
}

// The paths on the definition's rounds, a block at a time.
template <void (*BLOCK)(const BlockEngine&, std::uint32_t*)>
void independent_on_rounds(const BlockEngine& engine, std::uint32_t* blocks, std::size_t count)
{
    // The block length comes from the description because engine.encryption and engine.decryption
    // are not compiled for these paths.
    const std::size_t words = static_cast<std::size_t>(engine.desc->words);
    for (std::size_t i = 0; i < count; ++i)
        BLOCK(engine, blocks + i * words);
}

// encrypt_chained does the chaining and the byte order; BLOCK only transforms one block in place.
// As a template argument BLOCK is fixed at compile time, which gives each path a function of its
// own for the table.
template <void (*BLOCK)(const BlockEngine&, std::uint32_t*)>
void encrypt_blocks_on_rounds(const BlockEngine& engine, unsigned char* blocks, std::size_t count,
                              std::uint32_t* chain)
{
    encrypt_chained(blocks, count, chain, engine.desc->words, [&](std::uint32_t* block) { BLOCK(engine, block); });
}

// The counterpart for decryption, from stored to plain, with the chaining done by decrypt_chained.
template <void (*BLOCK)(const BlockEngine&, std::uint32_t*)>
void decrypt_chain_on_rounds(const BlockEngine& engine, const unsigned char* stored, unsigned char* plain,
                             std::size_t count, std::uint32_t* chain)
{
    decrypt_chained(stored, plain, count, chain, engine.desc->words,
                    [&](std::uint32_t* block) { BLOCK(engine, block); });
}

// The single-block entry of the vector and lane rows too: a kernel of many lanes would have just
// one lane to fill.
template <Direction DIRECTION>
void block_interpreted(const BlockEngine& engine, std::uint32_t* block)
{
    run_interpreter(interpreted_of(engine, DIRECTION), block);
}

template <Direction DIRECTION>
void independent_interpreted(const BlockEngine& engine, std::uint32_t* blocks, std::size_t count)
{
    const std::size_t words = static_cast<std::size_t>(program_of(engine, DIRECTION).words);
    for (std::size_t i = 0; i < count; ++i)
        run_interpreter(interpreted_of(engine, DIRECTION), blocks + i * words);
}

// Fixes direction, instruction set and width at compile time, so that the function has the plain
// signature the table's rows store.
template <Direction DIRECTION, VectorIsa ISA, int LANES>
void independent_vector(const BlockEngine& engine, std::uint32_t* blocks, std::size_t count)
{
    independent_vector(engine, DIRECTION, ISA, LANES, blocks, count);
}

// The generated lane code runs independent blocks when it was made without
// the chain; chained code, which cannot leave it out, gives the blocks to
// the AVX2 kernel of the same width.
template <Direction DIRECTION>
void independent_native_lanes(const BlockEngine& engine, std::uint32_t* blocks, std::size_t count)
{
    const NativeCode& code = native_of(engine, DIRECTION);
    // Only decryption can hold chained lane code: the encryption rows name the unchained kinds.
    if (DIRECTION == Direction::DECRYPT && engine.chained_lanes) {
        independent_vector(engine, DIRECTION, VectorIsa::AVX2, code.lanes, blocks, count);
        return;
    }
    // The count given to the lambda is ignored because the generated code runs all its lanes each
    // time. The copies are therefore made in steps of exactly code.lanes, and the null stands
    // where chained code takes the block before.
    through_copies(blocks, count, code.block_bytes / 4, static_cast<std::size_t>(code.lanes),
                   [&](unsigned char* copy, std::size_t) { run_native_lanes(code, copy, nullptr, copy); });
}

// Serves the vector and lane rows as well. In a chain each block is xored with the encrypted block
// before it, so the blocks cannot run side by side and the width gains nothing.
void encrypt_blocks_interpreted(const BlockEngine& engine, unsigned char* blocks, std::size_t count,
                                std::uint32_t* chain)
{
    encrypt_chained(blocks, count, chain, engine.encryption.words,
                    [&](std::uint32_t* block) { run_interpreter(engine.interpreted_encryption, block); });
}

// One block chained from ZERO_BLOCK, which is E of the block alone, written back in place.
void encrypt_block_native(const BlockEngine& engine, std::uint32_t* block)
{
    // Host-order words are the little-endian bytes on x86-64.
    run_native_encrypt(engine.native_encryption, reinterpret_cast<unsigned char*>(block), 1, ZERO_BLOCK);
}

void encrypt_blocks_native(const BlockEngine& engine, unsigned char* blocks, std::size_t count, std::uint32_t* chain)
{
    // Without this count - 1 would wrap around below; an empty run leaves the chain as it was.
    if (count == 0)
        return;
    // Valid for NATIVE_PASSES too, for which generate_native_paths sets this field without
    // compiling the program.
    const int words = engine.encryption.words;
    run_native_encrypt(engine.native_encryption, blocks, count, chain);
    // The blocks were encrypted in place, so the last one now holds the value the next call has to
    // chain from.
    load_block(chain, blocks + (count - 1) * 4 * static_cast<std::size_t>(words), words);
}

// A single block is less than an interleaved group of 2, so decrypt_blocks_native takes it through
// its padded copy: whole is 0 and the chaining value is ZERO_BLOCK, which leaves D of the block.
void decrypt_block_native(const BlockEngine& engine, std::uint32_t* block)
{
    const int words = engine.decryption.words;
    unsigned char stored[4 * MAX_WORDS] = {};
    store_block(stored, block, words);
    unsigned char plain[4 * MAX_WORDS] = {};
    decrypt_blocks_native(engine.native_decryption, stored, plain, 1, ZERO_BLOCK);
    load_block(block, plain, words);
}

// The generated scalar code chains its blocks, so it takes independent
// blocks one at a time.
template <void (*BLOCK)(const BlockEngine&, std::uint32_t*), Direction DIRECTION>
void independent_one_by_one(const BlockEngine& engine, std::uint32_t* blocks, std::size_t count)
{
    // Read from the program, whose words field is set for every generated scalar path,
    // NATIVE_PASSES included.
    const std::size_t words = static_cast<std::size_t>(program_of(engine, DIRECTION).words);
    for (std::size_t i = 0; i < count; ++i)
        BLOCK(engine, blocks + i * words);
}

// The chained decryptions below are called with at least one block.

void decrypt_chain_interpreted(const BlockEngine& engine, const unsigned char* stored, unsigned char* plain,
                               std::size_t count, std::uint32_t* chain)
{
    decrypt_chained(stored, plain, count, chain, engine.decryption.words,
                    [&](std::uint32_t* block) { run_interpreter(engine.interpreted_decryption, block); });
}

// Hands the whole count to the kernel, which is not limited to LANES blocks a call; LANES only
// sets how many run side by side.
template <VectorIsa ISA, int LANES>
void decrypt_chain_vector(const BlockEngine& engine, const unsigned char* stored, unsigned char* plain,
                          std::size_t count, std::uint32_t* chain)
{
    vector_run_blocks(engine.decryption, ISA, LANES, stored, plain, count, chain);
}

// The generated code leaves the chain to its caller: it ends as the last
// stored block.
template <void (*RUN)(const NativeCode&, const unsigned char*, unsigned char*, std::size_t, const std::uint32_t*)>
void decrypt_chain_native(const BlockEngine& engine, const unsigned char* stored, unsigned char* plain,
                          std::size_t count, std::uint32_t* chain)
{
    // RUN takes the chain as const, so it still holds the old value afterwards.
    RUN(engine.native_decryption, stored, plain, count, chain);
    const int words = engine.decryption.words;
    // Needs count of at least 1, which engine_decrypt_blocks ensures, and stored blocks that the
    // output has not overwritten.
    load_block(chain, stored + (count - 1) * 4 * static_cast<std::size_t>(words), words);
}

// Lane code made without the chain (an engine for independent blocks) gives
// a chain to the AVX2 kernel of the same width.
void decrypt_chain_native_lanes(const BlockEngine& engine, const unsigned char* stored, unsigned char* plain,
                                std::size_t count, std::uint32_t* chain)
{
    // True for an engine made for chains, whose code then runs directly. The choice is made per
    // call because one table row serves both uses of an engine.
    if (engine.chained_lanes)
        decrypt_chain_native<decrypt_blocks_native_lanes>(engine, stored, plain, count, chain);
    else
        vector_run_blocks(engine.decryption, VectorIsa::AVX2, engine.native_decryption.lanes, stored, plain, count,
                          chain);
}

// For the rows that ask nothing of the processor; it fills the same pointer as the real tests.
bool always()
{
    return true;
}

// Turns a test with an argument into one without, as the available field of a row requires.
template <VectorIsa ISA>
bool vector_available()
{
    return vector_isa_available(ISA);
}

template <NativeKind KIND>
bool code_available()
{
    return native_available(KIND);
}

// The generated lane code gives way to the AVX2 kernel, so it needs both.
template <NativeKind KIND>
bool lanes_available()
{
    // Needed by the 512-bit rows as well: whichever kind of lane code an engine holds, the other
    // kind of call runs on the AVX2 kernel.
    return native_available(KIND) && vector_isa_available(VectorIsa::AVX2);
}

// ---- the table of engine paths, one row per path, in the order of the
// enumerations

constexpr NativeKind UNUSED_KIND = NativeKind::DECRYPT_SCALAR;  // in the rows that run no generated code

using EncryptChain = void (*)(const BlockEngine& engine, unsigned char* blocks, std::size_t count,
                              std::uint32_t* chain);
using DecryptChain = void (*)(const BlockEngine& engine, const unsigned char* stored, unsigned char* plain,
                              std::size_t count, std::uint32_t* chain);

// One row of either table, a path of one direction.
template <typename Path, Direction ROW_DIRECTION, typename Chain>
struct PathRow {
    // Lets the row builders below choose functions by direction at compile time.
    static constexpr Direction DIRECTION = ROW_DIRECTION;
    // Must equal the row's position in its table, since row() finds it by index.
    Path path;
    const char* name;
    // For the generated rows this is also the width the code is generated for, so changing it
    // changes the code and not just what path_blocks reports.
    int width;       // blocks run side by side
    bool generated;  // runs generated code of the kind `code` (in an engine for chains)
    NativeKind code;
    // Answers for the build and the processor only. A path that is available can still be replaced
    // when an engine is created, if its code cannot be had for the cipher.
    bool (*available)();
    // Transforms one block of host-order words in place, without a chain.
    void (*block)(const BlockEngine& engine, std::uint32_t* block);
    // Encryption works in place while decryption goes from stored to plain, hence the type
    // parameter. Either way the chain is advanced for the next call.
    Chain blocks;  // a chain of blocks
    // The same transform for blocks that are not linked, as host-order words in place.
    void (*independent)(const BlockEngine& engine, std::uint32_t* blocks, std::size_t count);
};

using EncryptRow = PathRow<EncryptPath, Direction::ENCRYPT, EncryptChain>;
using DecryptRow = PathRow<DecryptPath, Direction::DECRYPT, DecryptChain>;

// The rows that run many blocks at once encrypt a chain by the interpreter.
template <typename Row, VectorIsa ISA, int LANES>
constexpr decltype(Row::blocks) vector_chain()
{
    // The branch must be if constexpr: the two functions have different signatures, and the one
    // not taken would not convert to this row's pointer type.
    if constexpr (Row::DIRECTION == Direction::ENCRYPT)
        return encrypt_blocks_interpreted;
    else
        return decrypt_chain_vector<ISA, LANES>;
}

template <typename Row>
constexpr decltype(Row::blocks) native_lanes_chain()
{
    if constexpr (Row::DIRECTION == Direction::ENCRYPT)
        return encrypt_blocks_interpreted;
    else
        return decrypt_chain_native_lanes;
}

// Builds one kernel row. The template arguments fix the functions, so the width reported and the
// width run cannot differ.
template <typename Row, VectorIsa ISA, int LANES>
constexpr Row vector_row(decltype(Row::path) path, const char* name)
{
    // Within this function the name D is the direction and hides the cipher's D.
    constexpr Direction D = Row::DIRECTION;
    return {path,
            name,
            LANES,
            false,
            UNUSED_KIND,
            vector_available<ISA>,
            block_interpreted<D>,
            vector_chain<Row, ISA, LANES>(),
            independent_vector<D, ISA, LANES>};
}

// The encryption's lane code is made without the chain, which it never runs.
template <typename Row, NativeKind UNCHAINED, NativeKind CHAINED>
constexpr Row native_lanes_row(decltype(Row::path) path, const char* name, int lanes)
{
    // The availability test below names the unchained kind for both directions, so the two kinds
    // of a pair have to be available together.
    constexpr Direction D = Row::DIRECTION;
    return {path,
            name,
            lanes,
            true,
            D == Direction::ENCRYPT ? UNCHAINED : CHAINED,
            lanes_available<UNCHAINED>,
            block_interpreted<D>,
            native_lanes_chain<Row>(),
            independent_native_lanes<D>};
}

template <typename Row>
constexpr Row native_avx2_row(decltype(Row::path) path, const char* name, int lanes)
{
    return native_lanes_row<Row, NativeKind::BLOCK_LANES, NativeKind::BLOCK_LANES_CHAINED>(path, name, lanes);
}

template <typename Row>
constexpr Row native_avx512_row(decltype(Row::path) path, const char* name, int lanes)
{
    return native_lanes_row<Row, NativeKind::BLOCK_LANES_512, NativeKind::BLOCK_LANES_512_CHAINED>(path, name, lanes);
}

// To add a path, put its row at the position of its enumerator and list it in ALL_ENCRYPT_PATHS at
// the same place; the static_asserts below refuse anything else. The three scalar generated rows
// share their run functions and differ only in the kind, by which generate_encryption picks the
// generator.
constexpr EncryptRow ENCRYPT_ROWS[] = {
    {EncryptPath::REFERENCE, "reference", 1, false, UNUSED_KIND, always, block_reference<Direction::ENCRYPT>,
     encrypt_blocks_on_rounds<block_reference<Direction::ENCRYPT>>,
     independent_on_rounds<block_reference<Direction::ENCRYPT>>},
    {EncryptPath::TREE, "tree", 1, false, UNUSED_KIND, tree_code_available, block_tree<Direction::ENCRYPT>,
     encrypt_blocks_on_rounds<block_tree<Direction::ENCRYPT>>, independent_on_rounds<block_tree<Direction::ENCRYPT>>},
    {EncryptPath::INTERPRETER, "interpreter", 1, false, UNUSED_KIND, always, block_interpreted<Direction::ENCRYPT>,
     encrypt_blocks_interpreted, independent_interpreted<Direction::ENCRYPT>},
    vector_row<EncryptRow, VectorIsa::VEC128, 8>(EncryptPath::VEC128_8, "vec128x8"),
    vector_row<EncryptRow, VectorIsa::VEC128, 16>(EncryptPath::VEC128_16, "vec128x16"),
    vector_row<EncryptRow, VectorIsa::VEC128, 32>(EncryptPath::VEC128_32, "vec128x32"),
    vector_row<EncryptRow, VectorIsa::AVX2, 8>(EncryptPath::AVX2_8, "avx2x8"),
    vector_row<EncryptRow, VectorIsa::AVX2, 16>(EncryptPath::AVX2_16, "avx2x16"),
    vector_row<EncryptRow, VectorIsa::AVX2, 32>(EncryptPath::AVX2_32, "avx2x32"),
    {EncryptPath::NATIVE, "native", 1, true, NativeKind::ENCRYPT_CHAIN, code_available<NativeKind::ENCRYPT_CHAIN>,
     encrypt_block_native, encrypt_blocks_native,
     independent_one_by_one<encrypt_block_native, Direction::ENCRYPT>},
    native_avx2_row<EncryptRow>(EncryptPath::NATIVE_AVX2_8, "native_avx2x8", 8),
    native_avx2_row<EncryptRow>(EncryptPath::NATIVE_AVX2_16, "native_avx2x16", 16),
    native_avx2_row<EncryptRow>(EncryptPath::NATIVE_AVX2_32, "native_avx2x32", 32),
    native_avx512_row<EncryptRow>(EncryptPath::NATIVE_AVX512_16, "native_avx512x16", 16),
    native_avx512_row<EncryptRow>(EncryptPath::NATIVE_AVX512_32, "native_avx512x32", 32),
    {EncryptPath::NATIVE_GROUPED, "native_grouped", 1, true, NativeKind::ENCRYPT_GROUPED,
     code_available<NativeKind::ENCRYPT_GROUPED>, encrypt_block_native, encrypt_blocks_native,
     independent_one_by_one<encrypt_block_native, Direction::ENCRYPT>},
    {EncryptPath::NATIVE_PASSES, "native_passes", 1, true, NativeKind::ENCRYPT_PASSES,
     code_available<NativeKind::ENCRYPT_PASSES>, encrypt_block_native, encrypt_blocks_native,
     independent_one_by_one<encrypt_block_native, Direction::ENCRYPT>},
};

// Each row here needs an encryption twin of the same name, while the encryption may have rows of
// its own, such as NATIVE_GROUPED. NATIVE differs from its twin in width: 2 blocks interleaved
// here, 1 there.
constexpr DecryptRow DECRYPT_ROWS[] = {
    {DecryptPath::REFERENCE, "reference", 1, false, UNUSED_KIND, always, block_reference<Direction::DECRYPT>,
     decrypt_chain_on_rounds<block_reference<Direction::DECRYPT>>,
     independent_on_rounds<block_reference<Direction::DECRYPT>>},
    {DecryptPath::TREE, "tree", 1, false, UNUSED_KIND, tree_code_available, block_tree<Direction::DECRYPT>,
     decrypt_chain_on_rounds<block_tree<Direction::DECRYPT>>, independent_on_rounds<block_tree<Direction::DECRYPT>>},
    {DecryptPath::INTERPRETER, "interpreter", 1, false, UNUSED_KIND, always, block_interpreted<Direction::DECRYPT>,
     decrypt_chain_interpreted, independent_interpreted<Direction::DECRYPT>},
    vector_row<DecryptRow, VectorIsa::VEC128, 8>(DecryptPath::VEC128_8, "vec128x8"),
    vector_row<DecryptRow, VectorIsa::VEC128, 16>(DecryptPath::VEC128_16, "vec128x16"),
    vector_row<DecryptRow, VectorIsa::VEC128, 32>(DecryptPath::VEC128_32, "vec128x32"),
    vector_row<DecryptRow, VectorIsa::AVX2, 8>(DecryptPath::AVX2_8, "avx2x8"),
    vector_row<DecryptRow, VectorIsa::AVX2, 16>(DecryptPath::AVX2_16, "avx2x16"),
    vector_row<DecryptRow, VectorIsa::AVX2, 32>(DecryptPath::AVX2_32, "avx2x32"),
    {DecryptPath::NATIVE, "native", NATIVE_INTERLEAVED_BLOCKS, true, NativeKind::DECRYPT_SCALAR,
     code_available<NativeKind::DECRYPT_SCALAR>, decrypt_block_native, decrypt_chain_native<decrypt_blocks_native>,
     independent_one_by_one<decrypt_block_native, Direction::DECRYPT>},
    native_avx2_row<DecryptRow>(DecryptPath::NATIVE_AVX2_8, "native_avx2x8", 8),
    native_avx2_row<DecryptRow>(DecryptPath::NATIVE_AVX2_16, "native_avx2x16", 16),
    native_avx2_row<DecryptRow>(DecryptPath::NATIVE_AVX2_32, "native_avx2x32", 32),
    native_avx512_row<DecryptRow>(DecryptPath::NATIVE_AVX512_16, "native_avx512x16", 16),
    native_avx512_row<DecryptRow>(DecryptPath::NATIVE_AVX512_32, "native_avx512x32", 32),
};

// Holds only if the table, the list of paths and the enumerators' values all agree, position by
// position.
template <typename Row, std::size_t N, typename Path, std::size_t M>
constexpr bool rows_in_order(const Row (&rows)[N], const Path (&paths)[M])
{
    // A row or a list entry too many fails here, before the loop could index past the shorter
    // array.
    if (N != M)
        return false;
    for (std::size_t i = 0; i < N; ++i)
        if (rows[i].path != paths[i] || static_cast<std::size_t>(rows[i].path) != i)
            return false;
    return true;
}
static_assert(rows_in_order(ENCRYPT_ROWS, ALL_ENCRYPT_PATHS));
static_assert(rows_in_order(DECRYPT_ROWS, ALL_DECRYPT_PATHS));

// No range check: the static_asserts above make each listed path's value the index of its own row.
const EncryptRow& row(EncryptPath path)
{
    return ENCRYPT_ROWS[static_cast<int>(path)];
}

const DecryptRow& row(DecryptPath path)
{
    return DECRYPT_ROWS[static_cast<int>(path)];
}

// Evaluated at compile time over every decryption row, so a renamed path breaks the build unless
// its twin is renamed too.
constexpr bool twins_share_their_names()
{
    for (const DecryptRow& r : DECRYPT_ROWS) {
        const EncryptRow& twin = ENCRYPT_ROWS[static_cast<int>(encrypt_twin(r.path))];
        // Compared as string views because == on two character pointers would compare addresses,
        // not text.
        if (std::string_view(twin.name) != r.name)
            return false;
    }
    return true;
}
static_assert(twins_share_their_names());

}  // namespace

// create_block_engine refuses a path for which this is false, so callers that choose a path
// themselves have to ask first.
bool path_available(EncryptPath path)
{
    return row(path).available();
}

bool path_available(DecryptPath path)
{
    return row(path).available();
}

const char* path_name(EncryptPath path)
{
    return row(path).name;
}

const char* path_name(DecryptPath path)
{
    return row(path).name;
}

// Speaks of the path, not of an engine: to learn whether an engine runs generated code, pass the
// path that engine_paths returns.
bool path_generated(EncryptPath path)
{
    return row(path).generated;
}

bool path_generated(DecryptPath path)
{
    return row(path).generated;
}

// The width from the table; the two directions can differ for the same name, as NATIVE does with 1
// here and 2 for decryption.
int path_blocks(EncryptPath path)
{
    return row(path).width;
}

int path_blocks(DecryptPath path)
{
    return row(path).width;
}

namespace {

// The program of the direction and the interpreter's copy of it.
bool prepare(const CipherDesc& desc, Direction direction, BlockEngine& engine)
{
    BlockProgram& program = direction == Direction::ENCRYPT ? engine.encryption : engine.decryption;
    InterpreterProgram& interpreted =
        direction == Direction::ENCRYPT ? engine.interpreted_encryption : engine.interpreted_decryption;
    // The interpreter's form is made from the compiled program, so the order matters, and a failed
    // compilation skips the second step. What was built by then stays in the engine for
    // free_block_engine.
    return compile_program(desc, direction, native_costs(), program) && prepare_interpreter(program, interpreted);
}

// The encryption's code for the path's kind.
NativeResult generate_encryption(const CipherDesc& desc, BlockEngine& engine, const EncryptRow& encrypt)
{
    // Every kind is named and there is no default, so a compiler that warns about unhandled
    // enumerators points here when a kind is added.
    switch (encrypt.code) {
    // This generator and the next work from the description itself; the others, after the switch,
    // need engine.encryption to be compiled already.
    case NativeKind::ENCRYPT_GROUPED: return generate_grouped_encryption(desc, engine.native_encryption);
    case NativeKind::ENCRYPT_PASSES: return generate_pass_loop(desc, engine.native_encryption);
    case NativeKind::ENCRYPT_CHAIN:
    case NativeKind::DECRYPT_SCALAR:
    case NativeKind::BLOCK_LANES_CHAINED:
    case NativeKind::BLOCK_LANES:
    case NativeKind::BLOCK_LANES_512_CHAINED:
    case NativeKind::BLOCK_LANES_512: break;
    }
    return generate_native(engine.encryption, encrypt.code, encrypt.width, engine.native_encryption);
}

// Generates the code of the engine's generated paths; a path whose code
// cannot be had gives way to the portable one (for independent blocks the
// kernel's, also when encrypting), except that the loop over the passes
// gives way to the straight chain first. The loop compiles its passes
// itself: the encryption program is compiled only when it gives way (the
// engine keeps the block length in it all the same). False when the heap
// runs out.
bool generate_native_paths(const CipherDesc& desc, BlockEngine& engine, EngineUse use)
{
    EnginePaths portable = portable_paths();
    // Independent blocks can be encrypted side by side, so the fallback is the encryption twin of
    // the portable decryption path instead of the path meant for chains.
    if (use == EngineUse::INDEPENDENT_BLOCKS)
        portable.encrypt = encrypt_twin(portable.decrypt);
    if (row(engine.paths.encrypt).generated) {
        NativeResult r = generate_encryption(desc, engine, row(engine.paths.encrypt));
        // First step of the fallback from NATIVE_PASSES to NATIVE; if that has no code either, the
        // test for NO_CODE below makes the second step, to the portable path.
        if (r == NativeResult::NO_CODE && engine.paths.encrypt == EncryptPath::NATIVE_PASSES) {
            // Set before generating again, so that the row looked up on the next line is NATIVE's,
            // with its kind and width.
            engine.paths.encrypt = EncryptPath::NATIVE;
            // create_block_engine skipped this program for NATIVE_PASSES, and both the straight
            // chain and the portable path need it. A failure to prepare it is treated as running
            // out of memory.
            r = prepare(desc, Direction::ENCRYPT, engine) ? generate_encryption(desc, engine, row(engine.paths.encrypt))
                                                          : NativeResult::NO_MEMORY;
        }
        // Still true only if the loop was not given up. encrypt_blocks_native and
        // independent_one_by_one read the block length from here.
        if (engine.paths.encrypt == EncryptPath::NATIVE_PASSES)
            engine.encryption.words = desc.words;
        if (r == NativeResult::NO_MEMORY)
            return false;
        // The program and the interpreter's copy are ready by now, so the portable path can run
        // without further preparation.
        if (r == NativeResult::NO_CODE)
            engine.paths.encrypt = portable.encrypt;
    }
    // Refers to the constant table, so its kind and width stay the same when engine.paths.decrypt
    // is changed below.
    const DecryptRow& decrypt = row(engine.paths.decrypt);
    if (decrypt.generated) {
        // Chained lane code cannot run independent blocks, so an engine made for those gets the
        // unchained kind of the same vector width.
        const bool unchained = chained_lane_kind(decrypt.code) && use == EngineUse::INDEPENDENT_BLOCKS;
        const NativeKind kind = !unchained                                         ? decrypt.code
                                : decrypt.code == NativeKind::BLOCK_LANES_CHAINED ? NativeKind::BLOCK_LANES
                                                                                   : NativeKind::BLOCK_LANES_512;
        const NativeResult r = generate_native(engine.decryption, kind, decrypt.width, engine.native_decryption);
        if (r == NativeResult::NO_MEMORY)
            return false;
        if (r == NativeResult::NO_CODE)
            engine.paths.decrypt = portable.decrypt;
        // Judged by the kind actually generated, not by the row's, which names the chained kind in
        // either use. Without code it is false, and the path has left the lane rows.
        engine.chained_lanes = r == NativeResult::DONE && chained_lane_kind(kind);
    }
    return true;
}

}  // namespace

// Gives null when a path is not available or when memory runs out, and otherwise an engine that
// the caller releases with free_block_engine. Missing generated code is no failure: the path is
// replaced.
BlockEngine* create_block_engine(const CipherDesc& desc, EnginePaths paths, EngineUse use)
{
    if (!path_available(paths.encrypt) || !path_available(paths.decrypt))
        return nullptr;
    auto* engine = static_cast<BlockEngine*>(core_alloc(1, sizeof(BlockEngine)));
    if (!engine)
        return nullptr;
    // The address is kept, not a copy, so a temporary description must not be passed.
    engine->desc = &desc;
    engine->paths = paths;
    // F's code for the TREE paths; where it cannot be had, the tree's walk.
    const bool tree_encrypts = paths.encrypt == EncryptPath::TREE, tree_decrypts = paths.decrypt == DecryptPath::TREE;
    // One piece of code serves both directions. Any result but DONE, running out of memory
    // included, moves the tree directions to REFERENCE, which needs nothing generated, and the
    // creation goes on.
    if ((tree_encrypts || tree_decrypts) &&
        generate_tree_code(desc.node_list, desc.funcsize, engine->tree) != NativeResult::DONE) {
        engine->paths.encrypt = tree_encrypts ? EncryptPath::REFERENCE : paths.encrypt;
        engine->paths.decrypt = tree_decrypts ? DecryptPath::REFERENCE : paths.decrypt;
    }
    // A direction on the cipher's definition needs no program, nor does the
    // loop over the passes (generate_native_paths).
    const bool encrypt_program =
        paths.encrypt != EncryptPath::REFERENCE && !tree_encrypts && paths.encrypt != EncryptPath::NATIVE_PASSES;
    // Decided by the requested path: a tree direction needs no program even after its fallback,
    // since REFERENCE works from the description too.
    const bool decrypt_program = paths.decrypt != DecryptPath::REFERENCE && !tree_decrypts;
    // The programs come first because generate_native reads them; the short circuit stops at the
    // first failure.
    if ((encrypt_program && !prepare(desc, Direction::ENCRYPT, *engine)) ||
        (decrypt_program && !prepare(desc, Direction::DECRYPT, *engine)) ||
        !generate_native_paths(desc, *engine, use)) {
        // Releases a partly built engine, so the steps above need no clean-up of their own.
        free_block_engine(engine);
        return nullptr;
    }
    return engine;
}

// Compare with the paths passed at creation to see whether one was replaced.
EnginePaths engine_paths(const BlockEngine& engine)
{
    return engine.paths;
}

BlockEngine* create_block_engine(const CipherDesc& desc)
{
    return create_block_engine(desc, default_paths(desc));
}

// The use matters beyond the choice of paths: it selects lane code without the chain and a
// fallback that encrypts many blocks at once. Chains still work on such an engine, by the AVX2
// kernel where the lane code cannot take them.
BlockEngine* create_independent_block_engine(const CipherDesc& desc)
{
    return create_block_engine(desc, independent_paths(desc), EngineUse::INDEPENDENT_BLOCKS);
}

// Accepts null and engines whose creation stopped halfway, and releases all members whatever the
// paths. The description is not the engine's and is left alone.
void free_block_engine(BlockEngine* engine)
{
    if (!engine)
        return;
    free_program(engine->encryption);
    free_program(engine->decryption);
    free_interpreter(engine->interpreted_encryption);
    free_interpreter(engine->interpreted_decryption);
    free_native(engine->native_encryption);
    free_native(engine->native_decryption);
    free_tree_code(engine->tree);
    core_free(engine);
}

// No chain is involved: the block is transformed in place as host-order words.
void engine_encrypt_block(const BlockEngine& engine, std::uint32_t* block)
{
    row(engine.paths.encrypt).block(engine, block);
}

void engine_decrypt_block(const BlockEngine& engine, std::uint32_t* block)
{
    row(engine.paths.decrypt).block(engine, block);
}

// A count of zero is passed on to the row, unlike in decryption, so an encryption row's chain
// function has to handle it, as encrypt_blocks_native does.
void engine_encrypt_blocks(const BlockEngine& engine, unsigned char* blocks, std::size_t count,
                           std::uint32_t* chain)
{
    row(engine.paths.encrypt).blocks(engine, blocks, count, chain);
}

void engine_decrypt_blocks(const BlockEngine& engine, const unsigned char* stored, unsigned char* plain,
                           std::size_t count, std::uint32_t* chain)
{
    // The chained decryptions load the last stored block at count - 1, which would wrap around for
    // zero. Testing here spares each of them the check and leaves the chain unchanged.
    if (count == 0)
        return;
    row(engine.paths.decrypt).blocks(engine, stored, plain, count, chain);
}

// The direction picks the table at run time, so one engine serves both. Results do not depend on
// how the blocks are grouped, since none is linked to another.
void engine_transform_independent(const BlockEngine& engine, Direction direction, std::uint32_t* blocks,
                                  std::size_t count)
{
    if (direction == Direction::ENCRYPT)
        row(engine.paths.encrypt).independent(engine, blocks, count);
    else
        row(engine.paths.decrypt).independent(engine, blocks, count);
}

namespace {

// The context must be the engine address that engine_coder stored; the cast cannot check it.
const BlockEngine& engine_of(const void* context)
{
    return *static_cast<const BlockEngine*>(context);
}

// Lambdas without captures convert to plain function pointers, so the engine has to come in
// through context. Their order must follow the members of BlockCoderOps.
constexpr BlockCoderOps ENGINE_OPS = {
    [](const void* context, std::uint32_t* block) { engine_encrypt_block(engine_of(context), block); },
    [](const void* context, std::uint32_t* block) { engine_decrypt_block(engine_of(context), block); },
    [](const void* context, unsigned char* blocks, std::size_t count, std::uint32_t* chain) {
        engine_encrypt_blocks(engine_of(context), blocks, count, chain);
    },
    [](const void* context, const unsigned char* stored, unsigned char* plain, std::size_t count,
       std::uint32_t* chain) { engine_decrypt_blocks(engine_of(context), stored, plain, count, chain); },
};

}  // namespace

// Lets code that knows only BlockCoder run on this engine. The engine is held by address and must
// outlive the coder, and desc should be the description the engine was made from, or the two would
// disagree on the blocks.
BlockCoder engine_coder(const CipherDesc& desc, const BlockEngine& engine)
{
    return {desc, &ENGINE_OPS, &engine};
}
