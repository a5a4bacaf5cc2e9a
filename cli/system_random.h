// The operating system's random source, for every value that protects a
// secret: a key, the random words of an encrypted file. Never the clock.
#pragma once

#include <cstddef>

#include "core/file_stream.h"

// Fills the bytes from getrandom, else from /dev/urandom; false when neither
// gives them.
bool system_random(unsigned char* bytes, std::size_t length);

// The random words of one encryption, read from system_random in one go;
// false when the source fails.
bool system_start_words(StartWords& words);
