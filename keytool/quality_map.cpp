/*
 * Turns the figures of the quality test into heat maps, two for each direction. direction_map
 * first appends every row with zero cells, then fills the rows of the measured stages at the
 * indices that word_row and bit_row give, and add_marks uses the same indices for the failed
 * figures. The order of the appends and the two index functions must therefore change together.
 */
#include "quality_map.h"

#include <cstddef>

#include "printed.h"

namespace {

// The rows of the map by words: for input word w, the row of every bit
// (stage 1) at 3 w, of bit 31 (stage 2) at 3 w + 1, and of bits 31 of words
// w and w + 1 (stage 3) at 3 w + 2; the last word has no row of stage 3, so
// its rows end the map.
int word_row(Stage stage, int word)
{
    // With 4 words the map has 11 rows: word 3 has rows 9 and 10, and no flip asks for row 11.
    switch (stage) {
    case Stage::ALL_BITS: return 3 * word;
    case Stage::TOP_BITS: return 3 * word + 1;
    case Stage::TOP_PAIRS: return 3 * word + 2;
    }
    return 0;
}

// The rows of the map by bit positions: bit b of stage 1 at b, then bit 31
// of stage 2 at 32 and the bits 31 of stage 3 at 33.
int bit_row(Stage stage, int bit)
{
    switch (stage) {
    case Stage::ALL_BITS: return bit;
    case Stage::TOP_BITS: return 32;
    case Stage::TOP_PAIRS: return 33;
    }
    return 0;
}

const DirectionFigures& direction_of(const StageFigures& s, char name)
{
    // Any name other than 'E' selects decryption.
    return name == 'E' ? s.encryption : s.decryption;
}

HeatRow empty_row(const std::string& label, const std::string& flips, bool bit31, const StageFigures& s,
                  const DirectionFigures& f, int columns)
{
    // The cells hold the largest |bias| of pairs, so the bound that goes with them is that of the
    // PAIR figure, whichever stage the row belongs to.
    return {label, flips, bit31, f.measured, f.figures[static_cast<int>(Figure::PAIR)].bound, s.samples,
            std::vector<double>(static_cast<std::size_t>(columns), 0.0)};
}

// The marks of the figures of one stage that failed, in both maps.
void add_marks(DiffusionMapDirection& d, const StageFigures& s, const DirectionFigures& f)
{
    const Stage stage = s.stage;
    const std::string where = printed("%c, stage %d: ", d.name, static_cast<int>(stage) + 1);
    // SHARE is taken over all flips and has no row of its own, so its mark goes to the worst row.
    const struct {
        Figure figure;
        const char* name;
        int row;
    } figures[] = {{Figure::SHARE, "bits changed", f.worst_row},
                   {Figure::ROW, "worst input bit", f.worst_row},
                   {Figure::PAIR, "worst pair", f.worst_pair_row},
                   {Figure::CHI_SQUARE, "chi-square", f.worst_chi_row}};
    for (const auto& figure : figures) {
        if (f.figures[static_cast<int>(figure.figure)].passed)
            continue;
        // A row is named by its first flipped bit: bit 95 is bit 31 of word 2, so it marks word 2
        // in one map and bit 31 in the other. Only the worst pair has an output bit and so a
        // column; -1 marks the whole row.
        const Flip flip = stage_flip(stage, figure.row);
        const bool pair = figure.figure == Figure::PAIR;
        d.words.marks.push_back(
            {word_row(stage, flip.first / 32), pair ? f.worst_output / 32 : -1, where + figure.name});
        d.bits.marks.push_back({bit_row(stage, flip.first % 32), pair ? f.worst_output % 32 : -1, where + figure.name});
    }
}

DiffusionMapDirection direction_map(char name, const KeyQuality& q)
{
    const int words = q.words;
    DiffusionMapDirection d{name, {"by word", "output word", words, {}, {}}, {"by bit position", "output bit", 32, {}, {}}};
    const StageFigures& all = q.stages[static_cast<int>(Stage::ALL_BITS)];
    const StageFigures& top = q.stages[static_cast<int>(Stage::TOP_BITS)];
    const StageFigures& pairs = q.stages[static_cast<int>(Stage::TOP_PAIRS)];
    for (int w = 0; w < words; ++w) {
        d.words.rows.push_back(empty_row(printed("word %d", w), printed("input word %d, every bit", w), false, all,
                                         direction_of(all, name), words));
        d.words.rows.push_back(empty_row("bit 31", printed("input word %d, bit 31", w), true, top,
                                         direction_of(top, name), words));
        if (w + 1 < words)
            d.words.rows.push_back(empty_row("31+31", printed("bit 31 of input words %d and %d", w, w + 1), true,
                                             pairs, direction_of(pairs, name), words));
    }
    for (int b = 0; b < 32; ++b)
        d.bits.rows.push_back(empty_row(printed("bit %d", b), printed("bit %d of any input word", b), b == 31, all,
                                        direction_of(all, name), 32));
    d.bits.rows.push_back(
        empty_row("31 alone", "bit 31 of any input word alone", true, top, direction_of(top, name), 32));
    d.bits.rows.push_back(
        empty_row("31+31", "bit 31 of two neighbouring input words", true, pairs, direction_of(pairs, name), 32));
    for (const StageFigures& s : q.stages) {
        const DirectionFigures& f = direction_of(s, name);
        // The bias vectors of a direction that was not looked at may be empty, so they are not
        // indexed; its rows keep their zeros and measured = false.
        if (!f.measured)
            continue;
        // The last word has no right neighbour, so stage 3 fills one row fewer; without this its
        // index would run past the end of the rows.
        const int input_words = s.stage == Stage::TOP_PAIRS ? words - 1 : words;
        for (int i = 0; i < input_words; ++i)
            for (int o = 0; o < words; ++o)
                d.words.rows[static_cast<std::size_t>(word_row(s.stage, i))].cells[static_cast<std::size_t>(o)] =
                    f.word_bias[static_cast<std::size_t>(i * words + o)];
        for (int b = 0; b < 32; ++b) {
            // Stages 2 and 3 have one row each in this map, and their first flipped bit is bit 31,
            // so row 31 of bit_bias is the one to copy.
            if (s.stage != Stage::ALL_BITS && b != 31)
                continue;
            for (int o = 0; o < 32; ++o)
                d.bits.rows[static_cast<std::size_t>(bit_row(s.stage, b))].cells[static_cast<std::size_t>(o)] =
                    f.bit_bias[static_cast<std::size_t>(32 * b + o)];
        }
        add_marks(d, s, f);
    }
    return d;
}

}  // namespace

DiffusionMap diffusion_map(const KeyQuality& q)
{
    // The verdict's text and its good flag come from the same record, so the drawing's wording and
    // colour agree.
    DiffusionMap map{q.words, {}, "Verdict: " + verdict_text(q), q.good};
    map.directions.push_back(direction_map('E', q));
    map.directions.push_back(direction_map('D', q));
    return map;
}
