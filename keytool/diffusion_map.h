// Where a key's cipher diffuses poorly, in a form that a drawing can show: for
// each direction measured, the worst |bias| of every (input word, output
// word) cell, with bit 31 of each input word in a row of its own, since the
// operators carry that bit into the other bits least (a carry never leaves
// it, and T and R read only the low five bits of their right operand).
#pragma once

#include <string>
#include <vector>

struct DiffusionMapDirection {
    char name;  // 'E' or 'D'
    // 2 words rows of `words` cells: row 2 w holds input bits 0 to 30 of
    // word w, row 2 w + 1 its bit 31; cell (r, o) at r * words + o is the
    // largest |bias| of a pair from those input bits to a bit of output word o.
    std::vector<double> worst;
};

struct DiffusionMap {
    int words;
    int samples;   // sample blocks behind every pair
    double bound;  // the |bias| of a pair that a good cipher stays within
    std::vector<DiffusionMapDirection> directions;
    std::string verdict;  // the verdict line as the report prints it
    bool good;
};

inline int map_row(int input_word, bool bit31) { return 2 * input_word + (bit31 ? 1 : 0); }
