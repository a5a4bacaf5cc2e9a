// The PostScript drawing of a cipher's structure: one pass over the step list
// on a US Letter page, every word a column and every step a band, with the
// number of passes beside a bracket.
#pragma once

#include <cstdio>

#include "core/cipher_desc.h"

// Sizes of the drawing in points; everything follows from the number of
// columns (words) and of bands (steps). The page's origin is its lower left
// corner.
struct GraphLayout {
    double p;     // column pitch
    double h;     // band height
    double r;     // radius of the xor circle, half the side of the add square
    double base;  // lower end of the columns and of the bracket
    double stub;  // the short line at the target's column
    double half;  // width of the strip in which a step's connectors cross
    double gap;   // distance of an arrow's tip from the centre of its symbol
};

GraphLayout graph_layout(int words, int steps);

// x of column j; column `words` is where the bracket stands.
double graph_col(const GraphLayout& g, int j);
// The band of step i: its upper and lower edges, the level of its arrow and
// symbol, and the level at which its connectors turn.
double band_top(const GraphLayout& g, int i);
double band_bot(const GraphLayout& g, int i);
double band_mid(const GraphLayout& g, int i);
double band_knee(const GraphLayout& g, int i);

// Writes the whole one-page document. The stream is neither flushed nor
// closed, and write errors are left in its error flag.
void write_graph(std::FILE* out, const RoundStep* step_list, int steps, int passes, int words);
