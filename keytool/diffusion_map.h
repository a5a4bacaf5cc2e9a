// Where a key's cipher diffuses poorly, in a form that a drawing can show: for
// each direction measured, the worst |bias| of every (input word, output
// word) cell, with bit 31 of each input word in a row of its own, since the
// operators carry that bit into the other bits least (a carry never leaves
// it, and T and R read only the low five bits of their right operand).
#pragma once

#include <string>
#include <vector>

// The two rows of each input word.
enum MapRows : int { WORD_ROWS = 0, BIT31_ROWS = 1 };

struct DiffusionMapDirection {
    char name;  // 'E' or 'D'
    // Per kind of row: whether it was measured, and the |bias| of a pair that
    // a good cipher stays within there.
    bool measured[2];
    double bound[2];
    // 2 words rows of `words` cells: row map_row(w, kind) holds input word w;
    // cell (r, o) at r * words + o is the largest |bias| of a pair from the
    // row's input bits to a bit of output word o.
    std::vector<double> worst;
};

struct DiffusionMap {
    int words;
    std::string word_rows;  // which bits the first row of a word flips, as "bits 0 to 30"
    int samples[2];         // sample blocks behind each kind of row
    std::vector<DiffusionMapDirection> directions;
    std::string verdict;  // the verdict line as the report prints it
    bool good;
};

inline int map_row(int input_word, MapRows kind) { return 2 * input_word + kind; }
