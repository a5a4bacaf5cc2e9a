// What the file streams report: their results and the progress of a run.
#pragma once

#include <cstdint>

enum FileResult : int {
    FILE_DONE = 0,           // finished
    FILE_OUT_OF_MEMORY = 1,  // a buffer could not be allocated; nothing was read or written
    FILE_READ_FAILED,        // the input could not be measured, a read came back short, or data was left
    FILE_WRITE_FAILED,       // a write to the output failed
    FILE_TOO_LARGE,          // the plaintext does not fit the size word; nothing was written
    FILE_REFUSED,            // the size rule refused the input: "Decrypt error" has been printed
    // Only between the file streams and their threads (stream_threads.h):
    // nothing was read or written. encrypt_file and decrypt_file never
    // return it.
    NO_THREAD = -1,
};

// Told after every chunk written how many bytes of the input have been
// processed, of how many.
struct FileProgress {
    void (*report)(void* context, std::uint64_t done, std::uint64_t total);
    void* context;
};
