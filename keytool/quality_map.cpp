#include "quality_map.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace {

// Both kinds of row come from the one matrix of pairs, so they share its
// bound.
DiffusionMapDirection direction_map(char name, const DirectionFigures& f, double bound, int words)
{
    DiffusionMapDirection d{name, {true, true}, {bound, bound},
                            std::vector<double>(static_cast<std::size_t>(2 * words * words), 0.0)};
    const std::size_t bits = 32 * static_cast<std::size_t>(words);
    if (f.pair_bias.size() != bits * bits) {
        d.measured[WORD_ROWS] = d.measured[BIT31_ROWS] = false;
        return d;
    }
    for (std::size_t i = 0; i < bits; ++i) {
        const int row = map_row(static_cast<int>(i / 32), i % 32 == 31 ? BIT31_ROWS : WORD_ROWS);
        for (std::size_t j = 0; j < bits; ++j) {
            double& cell = d.worst[static_cast<std::size_t>(row * words) + j / 32];
            cell = std::max(cell, std::fabs(static_cast<double>(f.pair_bias[i * bits + j])));
        }
    }
    return d;
}

}  // namespace

DiffusionMap diffusion_map(const KeyQuality& q, int words)
{
    DiffusionMap map{words, "bits 0 to 30", {q.samples, q.samples}, {}, quality_verdict(q), q.good};
    map.directions.push_back(direction_map('E', q.encryption, q.bias_bound, words));
    if (q.decryption_measured)
        map.directions.push_back(direction_map('D', q.decryption, q.bias_bound, words));
    return map;
}
