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

// An input of fewer blocks goes through the reference evaluator, which
// needs nothing compiled: compiling a key's programs and running them pay
// from about this many blocks on in either direction, for every key alike,
// since both cost in proportion to the key's cipher.
inline constexpr std::uint64_t REFERENCE_BLOCKS = 256;

// Decryption takes generated code from this many blocks on (encryption from
// REFERENCE_BLOCKS): its portable path runs many blocks side by side, which
// the code must first pay for.
inline constexpr std::uint64_t DECRYPT_CODE_PAYS_BLOCKS = 1024;
