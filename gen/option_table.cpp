#include "option_table.h"

#include <cctype>

#include "codec_sources.h"

namespace {

struct OptionRow {
    char letter;
    OutputWriter writer;
};

// Stands in for a writer that is not built yet: the output is created empty.
void write_placeholder(std::FILE*, const CipherDesc&) {}

constexpr OptionRow OPTION_TABLE[] = {
    {'d', write_decoder_file},
    {'e', write_encoder_file},
    {'g', write_placeholder},
    {'t', write_placeholder},
};

}  // namespace

OutputWriter find_output_writer(char letter)
{
    const char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(letter)));
    for (const OptionRow& row : OPTION_TABLE)
        if (row.letter == lower)
            return row.writer;
    return nullptr;
}
