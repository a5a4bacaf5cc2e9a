/*
 * Maps an option letter to the function that writes the matching output, by a linear search of a
 * constant table whose entries share one signature.
 */
#include "option_table.h"

#include <cctype>

#include "codec_sources.h"
#include "diffusion_test_source.h"
#include "graph_writer.h"

namespace {

struct OptionRow {
    char letter;
    OutputWriter writer;
};

// The drawing needs only the step list and the block's shape.
void write_graph_output(std::FILE* out, const CipherDesc& desc)
{
    write_graph(out, desc.step_list, desc.steps, desc.passes, desc.words);
}

constexpr OptionRow OPTION_TABLE[] = {
    {'d', write_decoder_file},
    {'e', write_encoder_file},
    {'g', write_graph_output},
    {'t', write_test_file},
};

}  // namespace

OutputWriter find_output_writer(char letter)
{
    // The cast keeps a negative char out of tolower, whose behaviour is undefined for such values.
    const char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(letter)));
    for (const OptionRow& row : OPTION_TABLE)
        if (row.letter == lower)
            return row.writer;
    return nullptr;
}
