// printf into a string, for the report's and the drawing's texts; a text of
// more than 511 bytes is cut there.
#pragma once

#include <string>

std::string printed(const char* format, ...) __attribute__((format(printf, 1, 2)));
