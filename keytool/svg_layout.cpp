/*
 * Turns counts of words, steps, leaves and cells into pixel positions, by integer arithmetic
 * alone. pass_layout settles the panel counts and sizes first; panel_origin, panel_of and band_top
 * divide by its results, so they need a PassLayout that it filled. A step's place in the pass is
 * its panel's origin plus its band's top. The tree is placed by one recursive walk, the map by a
 * plain grid.
 */
#include "svg_layout.h"

#include <algorithm>

namespace {

int ceil_div(int a, int b) { return (a + b - 1) / b; }

}  // namespace

PassLayout pass_layout(int words, int steps)
{
    PassLayout p{};
    p.words = words;
    p.steps = steps;
    // Panels as even as the count allows: 127 steps give four panels of 32,
    // 40 steps two of 20.
    p.panels = ceil_div(steps, MAX_PANEL_STEPS);
    // Needs at least one step: with none, panels is 0 and this divides by zero.
    p.panel_steps = ceil_div(steps, p.panels);
    p.panel_width = column_x(words - 1) + COLUMN_PITCH;
    p.panel_height = PANEL_HEAD + p.panel_steps * BAND_HEIGHT + PANEL_FOOT;
    // n panels take n widths but only n - 1 gaps, hence the gap added to the row's width; a panel
    // wider than the row still gets a row of its own.
    int per_row = std::max(1, (ROW_WIDTH + PANEL_GAP) / (p.panel_width + PANEL_GAP));
    per_row = std::min(per_row, p.panels);
    // The same number of rows with the panels spread evenly over them.
    const int rows = ceil_div(p.panels, per_row);
    // 5 panels with room for 4 a row need 2 rows, so they go 3 and 2 rather than 4 and 1.
    p.panels_per_row = ceil_div(p.panels, rows);
    p.width = p.panels_per_row * p.panel_width + (p.panels_per_row - 1) * PANEL_GAP;
    p.height = rows * p.panel_height + (rows - 1) * PANEL_GAP;
    return p;
}

Point panel_origin(const PassLayout& pass, int panel)
{
    const int column = panel % pass.panels_per_row;
    const int row = panel / pass.panels_per_row;
    return {column * (pass.panel_width + PANEL_GAP), row * (pass.panel_height + PANEL_GAP)};
}

int column_x(int j) { return TABLE_WIDTH + COLUMN_PITCH / 2 + j * COLUMN_PITCH; }

int panel_of(const PassLayout& pass, int i) { return i / pass.panel_steps; }

int band_top(const PassLayout& pass, int i) { return PANEL_HEAD + (i % pass.panel_steps) * BAND_HEIGHT; }

namespace {

// Places the subtree at `position`; leaf counts the leaves met so far.
int place(TreeLayout& t, int funcsize, int position, int depth, int& leaf)
{
    TreeNodePlace& node = t.nodes[static_cast<std::size_t>(position)];
    node.depth = depth;
    node.at.y = NODE_RADIUS + depth * LEVEL_HEIGHT;
    // Children of position p are 2p + 1 and 2p + 2, so the leaves are the last funcsize positions.
    // They are numbered as the walk meets them, not by position: with funcsize 3, positions 3, 4
    // and 2 are leaves 0, 1 and 2.
    if (position >= funcsize - 1) {
        node.leaf = leaf;
        node.at.x = LEAF_PITCH / 2 + leaf * LEAF_PITCH;
        ++leaf;
    } else {
        node.leaf = -1;
        const int left = place(t, funcsize, 2 * position + 1, depth + 1, leaf);
        const int right = place(t, funcsize, 2 * position + 2, depth + 1, leaf);
        // Both children must be placed first, since their x values give this one.
        t.nodes[static_cast<std::size_t>(position)].at.x = (left + right) / 2;
    }
    t.height = std::max(t.height, t.nodes[static_cast<std::size_t>(position)].at.y + NODE_RADIUS);
    return t.nodes[static_cast<std::size_t>(position)].at.x;
}

}  // namespace

TreeLayout tree_layout(int funcsize)
{
    TreeLayout t;
    t.nodes.resize(static_cast<std::size_t>(2 * funcsize - 1));
    t.width = funcsize * LEAF_PITCH;
    t.height = 0;
    int leaf = 0;
    place(t, funcsize, 0, 0, leaf);
    return t;
}

MapLayout map_layout(int rows, int columns)
{
    MapLayout m{};
    m.columns = columns;
    m.rows = rows;
    m.width = MAP_LABEL_WIDTH + columns * MAP_CELL;
    m.height = MAP_HEAD + rows * MAP_CELL;
    return m;
}

Point map_cell(int row, int column)
{
    return {MAP_LABEL_WIDTH + column * MAP_CELL, MAP_HEAD + row * MAP_CELL};
}
