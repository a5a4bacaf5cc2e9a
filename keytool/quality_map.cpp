#include "quality_map.h"

#include <cstddef>

namespace {

// The rows of every bit come from the stage that flips every bit of the
// block, those of bit 31 from the stage that flips bit 31 alone, with many
// more samples and a bound of its own.
DiffusionMapDirection direction_map(char name, const DirectionFigures& all, const DirectionFigures& top, int words)
{
    const std::size_t cells = static_cast<std::size_t>(words) * static_cast<std::size_t>(words);
    DiffusionMapDirection d{name,
                            {all.measured && all.word_bias.size() == cells, top.measured && top.word_bias.size() == cells},
                            {all.bias_bound, top.bias_bound},
                            std::vector<double>(2 * cells, 0.0)};
    for (int i = 0; i < words; ++i)
        for (int o = 0; o < words; ++o) {
            const std::size_t at = static_cast<std::size_t>(i * words + o);
            if (d.measured[WORD_ROWS])
                d.worst[static_cast<std::size_t>(map_row(i, WORD_ROWS) * words + o)] = all.word_bias[at];
            if (d.measured[BIT31_ROWS])
                d.worst[static_cast<std::size_t>(map_row(i, BIT31_ROWS) * words + o)] = top.word_bias[at];
        }
    return d;
}

}  // namespace

DiffusionMap diffusion_map(const KeyQuality& q, int words)
{
    const StageFigures& all = q.stages[static_cast<int>(Stage::ALL_BITS)];
    const StageFigures& top = q.stages[static_cast<int>(Stage::TOP_BITS)];
    DiffusionMap map{words, "every bit", {all.samples, top.samples}, {}, "Verdict: " + verdict_text(q), q.good};
    map.directions.push_back(direction_map('E', all.encryption, top.encryption, words));
    map.directions.push_back(direction_map('D', all.decryption, top.decryption, words));
    return map;
}
