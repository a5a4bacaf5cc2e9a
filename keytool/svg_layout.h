// Where everything of the cipher's drawing goes, in whole pixels at 100 %:
// the steps of the pass in panels that wrap into rows, the tree of F and the
// diffusion map. Sizes are fixed and the page grows with the cipher, so that
// no text ever gets smaller than FONT_SMALL.
#pragma once

#include <vector>

#include "core/cipher_desc.h"

inline constexpr int FONT_SMALL = 10;
inline constexpr int FONT_TEXT = 12;
inline constexpr int FONT_HEADING = 15;
inline constexpr int FONT_TITLE = 18;

inline constexpr int MARGIN = 24;
inline constexpr int SECTION_GAP = 36;
// Panels of the pass are put side by side up to this width.
inline constexpr int ROW_WIDTH = 1900;

struct Point {
    int x;
    int y;
};

// A pass of `steps` steps over `words` words, cut into panels of at most
// MAX_PANEL_STEPS steps. Each panel holds, band by band, the table of its
// steps (number, target, source, op, round key) and the network of the
// words' columns; the words are numbered above and below each panel.
struct PassLayout {
    int words;
    int steps;
    int panel_steps;     // steps in a full panel
    int panels;
    int panels_per_row;
    int panel_width;
    int panel_height;
    int width;
    int height;
};

inline constexpr int MAX_PANEL_STEPS = 32;
inline constexpr int BAND_HEIGHT = 24;
inline constexpr int COLUMN_PITCH = 22;
inline constexpr int PANEL_HEAD = 24;  // the word numbers above the bands
inline constexpr int PANEL_FOOT = 22;  // and below them
inline constexpr int TABLE_WIDTH = 212;  // the step table left of the network
inline constexpr int PANEL_GAP = 28;
inline constexpr int SYMBOL_RADIUS = 6;

PassLayout pass_layout(int words, int steps);
// The top left corner of a panel, relative to the pass's own.
Point panel_origin(const PassLayout& pass, int panel);
// The x of word j's column within a panel.
int column_x(int j);
// The upper edge of the band of step i within its panel.
int band_top(const PassLayout& pass, int i);
int panel_of(const PassLayout& pass, int i);

// F's tree: every position of the complete binary tree, leaves spaced
// evenly from left to right in the order of their numbers, each inner node
// centred over its children.
struct TreeNodePlace {
    Point at;
    int depth;
    int leaf;  // the leaf's number, or -1 for an inner node
};

struct TreeLayout {
    std::vector<TreeNodePlace> nodes;  // by position, 2 funcsize - 1 of them
    int width;
    int height;
};

inline constexpr int LEAF_PITCH = 34;
inline constexpr int LEVEL_HEIGHT = 46;
inline constexpr int NODE_RADIUS = 12;

TreeLayout tree_layout(int funcsize);

// One heat map of the diffusion map: a row label column, then a square cell
// per (row, column).
struct MapLayout {
    int columns;
    int rows;
    int width;
    int height;
};

inline constexpr int MAP_CELL = 16;
inline constexpr int MAP_LABEL_WIDTH = 84;
inline constexpr int MAP_HEAD = 44;  // the map's title and the output word numbers
inline constexpr int MAP_GAP = 40;

MapLayout map_layout(int rows, int columns);
// The top left corner of a cell, relative to the map's own.
Point map_cell(int row, int column);
