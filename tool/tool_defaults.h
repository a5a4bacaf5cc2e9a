// cipher_tool's run-time defaults, each with its rule: how many threads it
// gives the file streams and from which input its compiled programs and
// generated code pay. The measurements that chose the figures are in
// bench/README.md.
#pragma once

#include <cstdint>

// Without a setting the tool takes at most this many threads: more gave
// nothing on the machines it runs on.
inline constexpr int DEFAULT_THREAD_CAP = 16;

// A setting of CIPHER_TOOL_THREADS is capped at this many threads.
inline constexpr int MAX_THREADS = 64;

// Compiling a key's programs, generating its code and running them all cost
// in proportion to the key's cipher, so each pays from much the same number
// of blocks for every key:
// an input of fewer blocks than this goes through the reference evaluator,
// which needs nothing compiled (nor does the direction that does not run);
inline constexpr std::uint64_t REFERENCE_BLOCKS = 16;
// where F's generated code can be had (the TREE paths), it takes over from
// this many blocks: it costs some 6 us to make and a block of the reference
// 2 to 11 us; and it runs the rounds up to these sizes, below which a
// program and its code do not pay yet;
inline constexpr std::uint64_t TREE_CODE_PAYS_BLOCKS = 4;
inline constexpr std::uint64_t ENCRYPT_TREE_BLOCKS = 1024;
inline constexpr std::uint64_t DECRYPT_TREE_BLOCKS = 256;
// encryption takes generated code from this many blocks on, its portable
// path being an interpreter;
inline constexpr std::uint64_t ENCRYPT_CODE_PAYS_BLOCKS = 128;
// decryption from this many, its portable path running many blocks side by
// side.
inline constexpr std::uint64_t DECRYPT_CODE_PAYS_BLOCKS = 1024;

// Below this many blocks the encryption's generated code is the scalar
// chain (straight, or looping over the passes: default_chain_path), taken
// without weighing the grouped form, which costs a compilation
// and the chain's code once more and gains a few percent where it pays.
inline constexpr std::uint64_t GROUPED_WEIGHING_PAYS_BLOCKS = 16384;
