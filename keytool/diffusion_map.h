// Where a key's cipher diffuses poorly, in a form that a drawing can show:
// for each direction measured, two heat maps of the worst |bias| of a pair,
// each row a kind of flip against the output's columns:
//   - by words: each input word's flips of every bit, of bit 31 alone and of
//     bit 31 together with bit 31 of the next word, against output words;
//   - by bit positions: flips of bit b (of any word, the worst of them),
//     then of bit 31 alone and of bits 31 of neighbouring words, against
//     output bit positions.
// A row of bit 31 is marked apart, since the operators carry that bit into
// the other bits least (a carry never leaves it, and T and R read only the
// low five bits of their right operand). Every failure that the verdict
// names has a mark where it lies: a worst pair on its cell, a worst flip,
// a share or a chi-square on the row of the flip that weighs most in it.
#pragma once

#include <string>
#include <vector>

struct HeatRow {
    std::string label;     // beside the row, as "word 3", "bit 7" or "31+31"
    std::string flips;     // for the tooltips: "input word 3, every bit"
    bool bit31 = false;    // a row of bit 31 alone or of two bits 31, marked apart
    bool measured = false;
    double bound = 0;      // the |bias| of a pair that a good cipher stays within in this row
    int samples = 0;       // sample blocks behind the row
    std::vector<double> cells;  // the largest |bias| of the row's pairs into each column
};

struct HeatMark {
    int row;
    int column;        // -1 for the whole row
    std::string what;  // the failed figure, as "E, stage 1: worst pair"
};

struct HeatMap {
    std::string title;   // "by word" or "by bit position"
    std::string columns_of;  // "output word" or "output bit"
    int columns = 0;
    std::vector<HeatRow> rows;
    std::vector<HeatMark> marks;
};

struct DiffusionMapDirection {
    char name;  // 'E' or 'D'
    HeatMap words;
    HeatMap bits;
};

struct DiffusionMap {
    int words;
    std::vector<DiffusionMapDirection> directions;
    std::string verdict;  // the verdict line as the report prints it
    bool good;
};
