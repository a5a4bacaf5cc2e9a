// --help and --version, which every program answers when either is its only
// argument. Every other command line is read as before: a key file named
// --help is still a key file, next to other arguments or as ./--help.
#pragma once

#include <optional>

// Prints the program's usage text with the name it was called by and returns
// what printf returned.
using UsagePrinter = int (*)(const char* called_as);

// The exit status when the only argument is --help or --version, once the
// usage and the line that says where the manual is, or the version line
// "<program> (keycipher) <version>", are printed on standard output: 0, or 1
// when they could not be written. Nothing for any other command line.
std::optional<int> answer_help_or_version(int argc, char** argv, const char* program, UsagePrinter usage);
