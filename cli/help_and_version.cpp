/*
 * Matches a sole argument against two fixed words, prints the answer, and turns the state of
 * standard output into the status.
 */
#include "help_and_version.h"

#include <cstdio>
#include <cstring>

#include "exit_status.h"

std::optional<int> answer_help_or_version(int argc, char** argv, const char* program, UsagePrinter usage)
{
    if (argc != 2)
        return std::nullopt;
    if (std::strcmp(argv[1], "--help") == 0) {
        usage(argv[0]);
        std::printf("Manual: man %s (in the source tree: man -l docs/%s.1)\n", program, program);
    } else if (std::strcmp(argv[1], "--version") == 0) {
        std::printf("%s (keycipher) %s\n", program, CIPHER_VERSION);
    } else {
        return std::nullopt;
    }
    // Text may still be buffered, so the flush decides the status.
    return std::fflush(stdout) == 0 && std::ferror(stdout) == 0 ? 0 : FAILURE_STATUS;
}
