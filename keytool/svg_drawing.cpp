/*
 * Draws a cipher and its diffusion maps as one SVG page: header and legend, the steps of a pass,
 * the tree of F, then the heat maps with the verdict. Each section function gets the y where it
 * starts, appends its elements to a shared Svg, raises the running width if it needs more, and
 * returns the page's y just below itself, which places the next section. The page's size is known
 * only after the last section, so cipher_svg collects the body first and writes the opening tag
 * afterwards. Elements are painted in the order they are written, so backgrounds and lines come
 * before what must cover them.
 */
#include "svg_drawing.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <vector>

#include "printed.h"
#include "svg_layout.h"

// Every coordinate is a whole pixel and every colour a whole number, so the
// text depends on the description and the map alone.

namespace {

// Collects the page's text. One call of add is cut at 1023 bytes, so it is for tags and numbers;
// text of unknown length goes through escape or is appended to `text` directly, where nothing is
// cut.
struct Svg {
    std::string text;

    [[gnu::format(printf, 2, 3)]] void add(const char* format, ...)
    {
        char buffer[1024];
        va_list args;
        va_start(args, format);
        const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
        va_end(args);
        if (n > 0)
            text.append(buffer, std::min(static_cast<std::size_t>(n), sizeof buffer - 1));
    }

    // A text element; `content` is escaped.
    void label(int x, int y, int size, const char* anchor, const char* fill, const std::string& content,
               const char* extra = "")
    {
        // `extra` goes into the tag unescaped, so it must be finished attributes that begin with a
        // space.
        add("<text x=\"%d\" y=\"%d\" font-size=\"%d\" text-anchor=\"%s\" fill=\"%s\"%s>", x, y, size, anchor, fill,
            extra);
        escape(content);
        text += "</text>\n";
    }

    void escape(const std::string& s)
    {
        // Each character is looked at once, so the & of a replacement is not escaped again. The
        // bytes of a multi-byte UTF-8 character match no case and pass through unchanged.
        for (char c : s) {
            switch (c) {
            case '&': text += "&amp;"; break;
            case '<': text += "&lt;"; break;
            case '>': text += "&gt;"; break;
            case '"': text += "&quot;"; break;
            default: text += c;
            }
        }
    }

    void line(int x0, int y0, int x1, int y1, const char* stroke = "#222")
    {
        add("<line x1=\"%d\" y1=\"%d\" x2=\"%d\" y2=\"%d\" stroke=\"%s\"/>\n", x0, y0, x1, y1, stroke);
    }
};

constexpr const char* INK = "#222";
constexpr const char* STEP_INK = "#8b1a1a";
constexpr const char* WORD_INK = "#1f5f1f";
constexpr const char* BIT31_INK = "#b03000";
// The page declares UTF-8, in which each of these signs takes three bytes. text_width counts
// bytes, so it reckons 21 pixels for a sign; that errs on the wide side.
constexpr const char* XOR_SIGN = "\u2295";
constexpr const char* ADD_SIGN = "\u229e";
constexpr int LINE = 20;  // from one line of text to the next

// Text width at FONT_TEXT, over-estimated, to size the page.
int text_width(const std::string& s) { return static_cast<int>(s.size()) * 7; }

// The symbols of the two mixes, centred on (x, y).
void xor_symbol(Svg& svg, int x, int y)
{
    // The white fill hides whatever was drawn under the symbol before it, so a symbol has to be
    // written after the lines that it should cover.
    const int r = SYMBOL_RADIUS;
    svg.add("<circle cx=\"%d\" cy=\"%d\" r=\"%d\" fill=\"#fff\" stroke=\"%s\"/>\n", x, y, r, INK);
    svg.line(x - r, y, x + r, y);
    svg.line(x, y - r, x, y + r);
}

void add_symbol(Svg& svg, int x, int y)
{
    const int r = SYMBOL_RADIUS;
    svg.add("<rect x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\" fill=\"#fff\" stroke=\"%s\"/>\n", x - r, y - r, 2 * r,
            2 * r, INK);
    svg.line(x - r, y, x + r, y);
    svg.line(x, y - r, x, y + r);
}

// An arrow along y from x0 to x1, its head at x1.
void arrow(Svg& svg, int x0, int x1, int y)
{
    // The shaft stops 5 pixels before the tip and the head is 6 long, so they overlap by one pixel
    // and show no gap. An arrow from 10 to 50 has its shaft to 45 and its head from 44 to 50; from
    // 50 to 10 the signs turn round.
    const int side = x1 > x0 ? 1 : -1;
    svg.line(x0, y, x1 - side * 5, y, STEP_INK);
    svg.add("<polygon points=\"%d,%d %d,%d %d,%d\" fill=\"%s\"/>\n", x1, y, x1 - side * 6, y - 4, x1 - side * 6,
            y + 4, STEP_INK);
}

std::string shape_line(const CipherDesc& d)
{
    return printed("blocksize = %d, rounds = %d * %d, funcsize = %d", d.words * 4, d.steps, d.passes, d.funcsize);
}

// The header: title, shape line and the legend. Returns the height used.
int write_header(Svg& svg, const CipherDesc& d, int x, int y, int& width)
{
    // The y of an SVG text is its baseline, so a line whose top is at y is written at y plus its
    // font size. The other sections place their lines in the same way.
    svg.label(x, y + FONT_TITLE, FONT_TITLE, "start", INK, "The cipher of a key", " font-weight=\"bold\"");
    y += FONT_TITLE + 12;
    svg.label(x, y + FONT_TEXT, FONT_TEXT, "start", INK, shape_line(d), " class=\"shape\"");
    y += LINE;
    const std::string words =
        printed("%d words of 32 bits in a block; one pass of %d steps, run %d times (%d rounds); F with %d leaves",
                d.words, d.steps, d.passes, d.steps * d.passes, d.funcsize);
    svg.label(x, y + FONT_TEXT, FONT_TEXT, "start", INK, words);
    width = std::max(width, text_width(words));
    y += LINE + 8;

    // Each legend line has its sign at the left.
    const int sx = x + 10;
    const int tx = x + 30;
    const std::string legend[] = {
        std::string("xor (") + XOR_SIGN + "): the source word becomes source " + XOR_SIGN +
            " F(k, target); the same when decrypting",
        std::string("addition modulo 2^32 (") + ADD_SIGN +
            "): the source word becomes source + F(k, target); subtraction when decrypting",
        "a step: the target word t feeds F (the arrow, from t's column to the symbol on the source column s); "
        "the result goes to t, the old t to s",
        printed("round key: step i of pass p (counted from 0) uses K[p * %d + i]; the table gives K of the first pass",
                d.steps),
        printed("the whole pass runs %d times; each column is one word, numbered above and below", d.passes),
    };
    svg.label(x, y + FONT_HEADING, FONT_HEADING, "start", INK, "Legend", " font-weight=\"bold\"");
    y += FONT_HEADING + 10;
    // The branches pick the sign by position, so they must keep the order of the entries in
    // legend, and the count must match it.
    for (int i = 0; i < 5; ++i) {
        const int cy = y + 8;
        if (i == 0)
            xor_symbol(svg, sx, cy);
        else if (i == 1)
            add_symbol(svg, sx, cy);
        else if (i == 2)
            arrow(svg, sx - 10, sx + 10, cy);
        else if (i == 3)
            svg.label(sx, cy + 4, FONT_SMALL, "middle", STEP_INK, "K");
        else
            svg.label(sx, cy + 4, FONT_SMALL, "middle", INK, printed("x %d", d.passes));
        svg.label(tx, cy + 4, FONT_TEXT, "start", INK, legend[i]);
        // The 30 is the indent of tx: the text starts that far right of x, from which widths are
        // measured.
        width = std::max(width, 30 + text_width(legend[i]));
        y += LINE;
    }
    return y;
}

void write_word_numbers(Svg& svg, const PassLayout& pass, int y)
{
    for (int j = 0; j < pass.words; ++j)
        svg.label(column_x(j), y, FONT_SMALL, "middle", WORD_INK, printed("%d", j));
}

// The band of step i in its panel, whose origin is (0, 0) of the group.
void write_step(Svg& svg, const PassLayout& pass, int i, const RoundStep& step)
{
    // A band has three heights: the arrow and the text at mid, the bend of the crossing lines at
    // knee, and the foot at bot, where the words have changed places. `side` is the direction from
    // the target's column to the source's, so the same formulas serve a source on either side.
    const int top = band_top(pass, i);
    const int bot = top + BAND_HEIGHT;
    const int mid = top + 10;
    const int knee = top + 19;
    const int a = step.target;
    const int b = step.source;
    const int xa = column_x(a);
    const int xb = column_x(b);
    const int side = b >= a ? 1 : -1;
    const int half = COLUMN_PITCH / 2;

    // The grey goes in first so that the lines of the band stay visible on it. It follows the
    // step's number in the pass, not its place in the panel.
    if (i % 2 == 1)
        svg.add("<rect x=\"0\" y=\"%d\" width=\"%d\" height=\"%d\" fill=\"#efefef\"/>\n", top, pass.panel_width,
                BAND_HEIGHT);
    const int baseline = mid + 4;
    // The x positions 36, 82, 126, 146 and 162 and their anchors are also those of the headings in
    // write_panel; move them together.
    svg.label(36, baseline, FONT_TEXT, "end", STEP_INK, printed("%d", i), " class=\"step\" font-weight=\"bold\"");
    svg.label(82, baseline, FONT_TEXT, "end", INK, printed("%d", a), " class=\"target\"");
    svg.label(126, baseline, FONT_TEXT, "end", INK, printed("%d", b), " class=\"source\"");
    // Any op other than 0 is drawn as xor and 0 as addition; the symbol on the source's column
    // below is chosen by the same test.
    svg.label(146, baseline, FONT_TEXT, "middle", INK, step.op != 0 ? XOR_SIGN : ADD_SIGN, " class=\"op\"");
    svg.label(162, baseline, FONT_TEXT, "start", INK, printed("K[%d]", i), " class=\"key\"");

    // Words that take no part run straight down the band; the columns of the target and the source
    // get their own lines below.
    for (int j = 0; j < pass.words; ++j)
        if (j != a && j != b)
            svg.line(column_x(j), top, column_x(j), bot);
    // The old target word crosses to column b, the result drops to column a;
    // they cross in the strip beside b on a's side.
    svg.add("<polyline points=\"%d,%d %d,%d %d,%d %d,%d\" fill=\"none\" stroke=\"%s\"/>\n", xa, top, xa, knee,
            xb - side * half, knee, xb, bot, INK);
    // The source's line ends at the top edge of the symbol, and the result starts at its bottom
    // edge, so neither crosses it.
    svg.line(xb, top, xb, mid - SYMBOL_RADIUS);
    svg.add("<polyline points=\"%d,%d %d,%d %d,%d %d,%d\" fill=\"none\" stroke=\"%s\"/>\n", xb, mid + SYMBOL_RADIUS,
            xb, knee, xb - side * half, bot, xa, bot, INK);
    // The dot shows that the target's line is tapped here and goes on: the word feeds F and still
    // travels to the source's column.
    svg.add("<circle cx=\"%d\" cy=\"%d\" r=\"2\" fill=\"%s\"/>\n", xa, mid, STEP_INK);
    // The tip stops one pixel outside the symbol, on the side that the arrow comes from.
    arrow(svg, xa, xb - side * (SYMBOL_RADIUS + 1), mid);
    svg.add("<g class=\"symbol\">\n");
    if (step.op != 0)
        xor_symbol(svg, xb, mid);
    else
        add_symbol(svg, xb, mid);
    svg.add("</g>\n");
}

void write_panel(Svg& svg, const CipherDesc& d, const PassLayout& pass, int panel, int x, int y)
{
    const Point o = panel_origin(pass, panel);
    const int first = panel * pass.panel_steps;
    // The last panel may be shorter: 50 steps at 20 to a panel give panel 2 the steps 40 to 49.
    // Its frame is sized from its own number of bands.
    const int last = std::min(d.steps, first + pass.panel_steps);
    const int bands_end = PANEL_HEAD + (last - first) * BAND_HEIGHT;
    // The translation lets everything up to the closing tag use coordinates relative to the
    // panel's corner.
    svg.add("<g transform=\"translate(%d,%d)\">\n", x + o.x, y + o.y);
    svg.add("<rect x=\"0\" y=\"0\" width=\"%d\" height=\"%d\" fill=\"#fafafa\" stroke=\"#bbb\"/>\n",
            pass.panel_width, bands_end + PANEL_FOOT);
    const int head = PANEL_HEAD - 8;
    svg.label(36, head, FONT_SMALL, "end", INK, "step");
    svg.label(82, head, FONT_SMALL, "end", INK, "target");
    svg.label(126, head, FONT_SMALL, "end", INK, "source");
    svg.label(146, head, FONT_SMALL, "middle", INK, "op");
    svg.label(162, head, FONT_SMALL, "start", INK, "key");
    write_word_numbers(svg, pass, head);
    // The number passed on is the step's place in the whole pass, since it is also printed and
    // used as the index of the round key.
    for (int i = first; i < last; ++i)
        write_step(svg, pass, i, d.step_list[i]);
    write_word_numbers(svg, pass, bands_end + PANEL_FOOT - 7);
    svg.add("</g>\n");
}

// One pass; returns the height used.
int write_pass(Svg& svg, const CipherDesc& d, int x, int y, int& width)
{
    const PassLayout pass = pass_layout(d.words, d.steps);
    const std::string heading = printed("One pass: steps 0 to %d in the order of encryption, run %d times",
                                        d.steps - 1, d.passes);
    svg.label(x, y + FONT_HEADING, FONT_HEADING, "start", INK, heading, " font-weight=\"bold\"");
    y += FONT_HEADING + 12;
    for (int panel = 0; panel < pass.panels; ++panel)
        write_panel(svg, d, pass, panel, x, y);
    width = std::max({width, pass.width, text_width(heading)});
    return y + pass.height;
}

// Legend text only. The circles of the tree take their letters from OPERATOR_LETTERS, so the
// letters here must agree with that table.
const char* const OPERATOR_MEANINGS[] = {
    "X: a xor b",
    "M: a * b + 1 (modulo 2^32)",
    "A: a + b (modulo 2^32)",
    "S: a - b (modulo 2^32)",
    "T: a xor P[n], n = b mod 32",
    "R: (a << n) or (a >> (31 - n)), n = b mod 32",
};

// F's tree; returns the height used.
int write_tree(Svg& svg, const CipherDesc& d, int x, int y, int& width)
{
    const std::string heading =
        std::string("F(k, d) = k ") + XOR_SIGN + " the value of the tree; a is the left operand, b the right";
    svg.label(x, y + FONT_HEADING, FONT_HEADING, "start", INK, heading, " font-weight=\"bold\"");
    y += FONT_HEADING + 14;
    const TreeLayout tree = tree_layout(d.funcsize);
    svg.add("<g transform=\"translate(%d,%d)\">\n", x, y);
    // The tree is stored by levels: the children of node p are at 2p + 1 and 2p + 2, and a tree of
    // n leaves has n - 1 inner nodes, which come first. With 4 leaves the inner nodes are 0 to 2
    // and the leaves 3 to 6. The edges run from centre to centre and are drawn first, so that the
    // filled nodes cover their ends.
    const int inner = d.funcsize - 1;
    for (int p = 0; p < inner; ++p)
        for (int child = 2 * p + 1; child <= 2 * p + 2; ++child)
            svg.line(tree.nodes[p].at.x, tree.nodes[p].at.y, tree.nodes[child].at.x, tree.nodes[child].at.y, "#666");
    for (int p = 0; p < static_cast<int>(tree.nodes.size()); ++p) {
        const TreeNodePlace& n = tree.nodes[static_cast<std::size_t>(p)];
        // A negative leaf number marks an inner node. node_list is read in two ways: an inner node
        // finds its opcode at its own position p, a leaf finds its kind at its leaf number. The
        // two indices must not be exchanged.
        if (n.leaf < 0) {
            svg.add("<circle cx=\"%d\" cy=\"%d\" r=\"%d\" fill=\"#fff\" stroke=\"%s\"/>\n", n.at.x, n.at.y,
                    NODE_RADIUS, INK);
            // label takes a string, so the single letter needs a terminator after it.
            const char letter[2] = {OPERATOR_LETTERS[d.node_list[p].opcode], '\0'};
            svg.label(n.at.x, n.at.y + 5, FONT_TEXT + 2, "middle", INK, letter,
                      " class=\"operator\" font-weight=\"bold\"");
        } else {
            const bool data = d.node_list[n.leaf].leaf == 1;
            svg.add("<rect x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\" fill=\"%s\" stroke=\"%s\"/>\n",
                    n.at.x - NODE_RADIUS + 1, n.at.y - NODE_RADIUS + 1, 2 * NODE_RADIUS - 2, 2 * NODE_RADIUS - 2,
                    data ? "#cfe3f5" : "#f7ecc4", INK);
            svg.label(n.at.x, n.at.y + 5, FONT_TEXT + 2, "middle", INK, data ? "d" : "k", " class=\"leaf\"");
            svg.label(n.at.x, n.at.y + NODE_RADIUS + 12, FONT_SMALL, "middle", "#555", printed("%d", n.leaf));
        }
    }
    svg.add("</g>\n");
    // The operators' meanings beside the tree.
    const int lx = x + tree.width + 40;
    int ly = y + 4;
    const std::string leaves = "Leaves: d the data word, k the round key; numbered from the left";
    svg.label(lx, ly + FONT_TEXT, FONT_TEXT, "start", INK, leaves);
    ly += LINE;
    int legend_width = text_width(leaves);
    for (const char* meaning : OPERATOR_MEANINGS) {
        svg.label(lx, ly + FONT_TEXT, FONT_TEXT, "start", INK, meaning);
        legend_width = std::max(legend_width, text_width(meaning));
        ly += LINE;
    }
    width = std::max({width, tree.width + 40 + legend_width, text_width(heading)});
    // The tree and the legend stand side by side, so the taller one decides. The addition to the
    // tree's height leaves room for the leaf numbers written below the lowest nodes.
    return y + std::max(tree.height + NODE_RADIUS + 14, ly - y);
}

struct Rgb {
    int r, g, b;
};

// Blends each channel linearly: t = 0 gives a and t = 1 gives b. With t in that range the channels
// stay within 0 to 255, as the two hex digits in write_cell need. From 255 to 170 at t = 0.5 the
// result is 212.5, rounded to 213.
Rgb mix(Rgb a, Rgb b, double t)
{
    auto one = [t](int u, int v) { return static_cast<int>(std::lround(u + (v - u) * t)); };
    return {one(a.r, b.r), one(a.g, b.g), one(a.b, b.b)};
}

// Within the bound from white to a pale blue; beyond it from orange to a
// dark red, which it reaches at a bias of one half.
Rgb cell_colour(double v, double bound)
{
    // A value equal to the bound still counts as within it. The test on bound avoids dividing zero
    // by zero.
    if (v <= bound)
        return mix({255, 255, 255}, {170, 200, 230}, bound > 0 ? v / bound : 0.0);
    // The floor of 1e-9 keeps the divisor positive when the bound reaches one half, and the cap
    // holds t at 1. The square root spreads out small excesses: with bound 0.01 and v = 0.02, t is
    // about 0.02 but the blend is at 0.14, so a slight failure already shows.
    const double t = std::min(1.0, (v - bound) / std::max(0.5 - bound, 1e-9));
    return mix({253, 174, 97}, {140, 0, 30}, std::sqrt(t));
}

// A long verdict names many figures: it is cut after a comma or a semicolon,
// or else after a space, into lines of at most about `limit` characters,
// which put together give the verdict again.
constexpr std::size_t VERDICT_LINE = 100;

std::vector<std::string> wrapped(const std::string& text, std::size_t limit)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    // The condition means that more than `limit` characters remain, so every i of the scan below
    // is a valid index.
    while (text.size() - start > limit) {
        std::size_t cut = std::string::npos, space = std::string::npos;
        for (std::size_t i = start; i < start + limit; ++i) {
            // The last match in the window wins, which makes the line as long as it can be. The
            // cut falls after the space, so the space stays at the end of its line and no
            // character is lost. With limit 8, "aaa, bbb ccc" becomes "aaa, " and "bbb ccc".
            if ((text[i] == ',' || text[i] == ';') && i + 1 < text.size() && text[i + 1] == ' ')
                cut = i + 2;
            if (text[i] == ' ' && i > start)
                space = i + 1;
        }
        if (cut == std::string::npos)
            cut = space;
        // With no place to cut, the rest goes out as one long line; going on would never move
        // `start`.
        if (cut == std::string::npos)
            break;
        lines.push_back(text.substr(start, cut - start));
        start = cut;
    }
    // Runs even for an empty text, so there is at least one line.
    lines.push_back(text.substr(start));
    return lines;
}

// A cell of the map; not measured (v < 0) in grey, without a colour.
void write_cell(Svg& svg, int x, int y, double v, double bound, const std::string& what, const char* stroke = "")
{
    // Real cells hold absolute values, so a negative v is free to mean "not measured". It also
    // stays below the bound, so such a cell gets no dot.
    const Rgb c = v < 0 ? Rgb{204, 204, 204} : cell_colour(v, bound);
    svg.add("<rect x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\" fill=\"#%02x%02x%02x\"%s>", x, y, MAP_CELL,
            MAP_CELL, c.r, c.g, c.b, stroke);
    // Viewers commonly show a title element as a tooltip, which gives the exact figure behind the
    // colour. The text is escaped because it is built from labels.
    svg.add("<title>");
    svg.escape(what);
    svg.add("</title></rect>\n");
    // Out of bounds is marked by more than colour.
    if (v > bound)
        svg.add("<circle cx=\"%d\" cy=\"%d\" r=\"2\" fill=\"#000\"/>\n", x + MAP_CELL / 2, y + MAP_CELL / 2);
}

// One heat map, its rows labelled, its marks drawn over the cells.
void write_heat_map(Svg& svg, char direction, const HeatMap& map, int x, int y)
{
    const MapLayout m = map_layout(static_cast<int>(map.rows.size()), map.columns);
    svg.add("<g transform=\"translate(%d,%d)\" class=\"heat-map\">\n", x, y);
    svg.label(MAP_LABEL_WIDTH, 14, FONT_TEXT, "start", INK,
              printed("%s, %s", direction == 'E' ? "E: encryption" : "D: decryption", map.title.c_str()),
              " font-weight=\"bold\"");
    for (int o = 0; o < map.columns; ++o) {
        const Point c = map_cell(0, o);
        svg.label(c.x + MAP_CELL / 2, MAP_HEAD - 6, FONT_SMALL, "middle", WORD_INK, printed("%d", o));
    }
    for (int r = 0; r < m.rows; ++r) {
        const HeatRow& row = map.rows[static_cast<std::size_t>(r)];
        const Point c = map_cell(r, 0);
        if (row.bit31)
            svg.add("<rect x=\"%d\" y=\"%d\" width=\"4\" height=\"%d\" fill=\"%s\" class=\"bit31\"/>\n",
                    MAP_LABEL_WIDTH - 6, c.y, MAP_CELL, BIT31_INK);
        svg.label(MAP_LABEL_WIDTH - 10, c.y + 12, FONT_SMALL, "end", row.bit31 ? BIT31_INK : INK, row.label,
                  " class=\"row\"");
        for (int o = 0; o < map.columns; ++o) {
            const Point cell = map_cell(r, o);
            // The cells of an unmeasured row are zeros and would look like a perfect result, so
            // they are not read; -1 is drawn in their place.
            if (!row.measured) {
                write_cell(svg, cell.x, cell.y, -1, 1,
                           printed("%c: %s to %s %d: not measured", direction, row.flips.c_str(),
                                   map.columns_of.c_str(), o));
                continue;
            }
            const double v = row.cells[static_cast<std::size_t>(o)];
            write_cell(svg, cell.x, cell.y, v, row.bound,
                       printed("%c: %s to %s %d: |bias| %.4f (within %.4f)", direction, row.flips.c_str(),
                               map.columns_of.c_str(), o, v, row.bound));
        }
    }
    svg.add("<rect x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\" fill=\"none\" stroke=\"#888\"/>\n", MAP_LABEL_WIDTH,
            MAP_HEAD, map.columns * MAP_CELL, m.rows * MAP_CELL);
    // A failure of the verdict: a ring around its cell, or a frame around
    // its row with an arrow at the row's label.
    for (const HeatMark& mark : map.marks) {
        // A mark for a whole row has column -1; the row's first cell then gives the corner of the
        // frame.
        const Point c = map_cell(mark.row, std::max(mark.column, 0));
        if (mark.column >= 0)
            svg.add("<rect x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\" fill=\"none\" stroke=\"#000\" "
                    "stroke-width=\"2\" class=\"mark\">",
                    c.x - 1, c.y - 1, MAP_CELL + 2, MAP_CELL + 2);
        else
            svg.add("<rect x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\" fill=\"none\" stroke=\"#000\" "
                    "stroke-dasharray=\"3,2\" class=\"mark\">",
                    c.x, c.y, map.columns * MAP_CELL, MAP_CELL);
        svg.add("<title>");
        svg.escape(mark.what + ": " + map.rows[static_cast<std::size_t>(mark.row)].flips);
        svg.add("</title></rect>\n");
        // The arrow points right, its tip 2 pixels left of the first cell.
        if (mark.column < 0)
            svg.add("<polygon points=\"%d,%d %d,%d %d,%d\" fill=\"#000\" class=\"mark-arrow\"/>\n", c.x - 2,
                    c.y + MAP_CELL / 2, c.x - 8, c.y + 2, c.x - 8, c.y + MAP_CELL - 2);
    }
    svg.add("</g>\n");
}

// The diffusion maps, their scale and the verdict; returns the height used.
int write_map(Svg& svg, const DiffusionMap& map, int x, int y, int& width)
{
    const std::string heading = "Diffusion: the worst |bias| of each kind of flip and output word or bit";
    svg.label(x, y + FONT_HEADING, FONT_HEADING, "start", INK, heading, " font-weight=\"bold\"");
    y += FONT_HEADING + 8;
    const std::string lines[] = {
        "by word: rows are input words, each with every bit flipped (stage 1), bit 31 alone (stage 2, marked) and "
        "bit 31 with bit 31 of the next word (stage 3, marked); columns: output words",
        "by bit position: rows are bit positions flipped in any word (stage 1), then bit 31 (stage 2) and bits 31 "
        "of two neighbouring words (stage 3); columns: output bit positions; a cell is the worst over the words",
        "a cell: the largest |bias| of a pair from the row's flips to a bit of the column, where |bias| is the "
        "share of flips that change the output bit, less one half",
        "a dot marks a cell beyond the bound of its row; a ring a failed worst pair, a dashed frame the flip of a "
        "failed share, worst input bit or chi-square",
    };
    for (const std::string& line : lines) {
        svg.label(x, y + FONT_TEXT, FONT_TEXT, "start", INK, line);
        width = std::max(width, text_width(line));
        y += LINE;
    }
    width = std::max(width, text_width(heading));
    y += 6;
    // The verdict's sentence before the maps, and again after them.
    for (const std::string& line : wrapped(map.verdict, VERDICT_LINE)) {
        svg.label(x, y + FONT_HEADING, FONT_HEADING, "start", map.good ? WORD_INK : BIT31_INK, line,
                  " class=\"verdict-head\" font-weight=\"bold\"");
        // text_width reckons at FONT_TEXT, so the result is scaled to the larger font of the
        // verdict.
        width = std::max(width, text_width(line) * FONT_HEADING / FONT_TEXT);
        y += FONT_HEADING + 6;
    }
    y += 6;

    // Each direction in a row of its own: the map by words, then beside it
    // the map by bit positions.
    for (const DiffusionMapDirection& dir : map.directions) {
        // The layouts are computed here as well as in write_heat_map, because the second map's x
        // depends on the first map's width and the next direction's y on the taller of the two.
        const MapLayout by_words = map_layout(static_cast<int>(dir.words.rows.size()), dir.words.columns);
        const MapLayout by_bits = map_layout(static_cast<int>(dir.bits.rows.size()), dir.bits.columns);
        write_heat_map(svg, dir.name, dir.words, x, y);
        write_heat_map(svg, dir.name, dir.bits, x + by_words.width + MAP_GAP, y);
        width = std::max(width, by_words.width + MAP_GAP + by_bits.width);
        y += std::max(by_words.height, by_bits.height) + MAP_GAP / 2;
    }
    y += 16;

    // The scale, relative to the bound of the cell's row; then the bounds.
    struct Mark {
        // In units of the bound, negative for a cell that was not measured. 1.125 shows the first
        // colours beyond the bound, and 2.0 is a bias of one half.
        double v;
        const char* text;
    };
    const Mark marks[] = {{0.0, "0"}, {0.5, "bound / 2"}, {1.0, "bound"}, {1.125, "beyond"}, {1.5, ""},
                          {2.0, "0.5"}, {-1.0, "not measured"}};
    int sx = x;
    for (const Mark& mark : marks) {
        // Drawn against a bound of one quarter, which 0.5 is twice.
        const double v = mark.v < 0 ? -1.0 : mark.v * 0.25;
        write_cell(svg, sx, y, v, 0.25, mark.text, " stroke=\"#888\"");
        svg.label(sx + MAP_CELL + 4, y + 12, FONT_SMALL, "start", INK, mark.text);
        // A mark without text needs no room for a label, so the next one follows closely.
        sx += MAP_CELL + (mark.text[0] == '\0' ? 8 : 80);
    }
    width = std::max(width, sx - x);
    y += MAP_CELL + 8;
    for (const DiffusionMapDirection& dir : map.directions) {
        std::string bounds = printed("%c: a good cipher stays within", dir.name);
        // One row stands for each stage, since the rows of a stage share their bound: row 0 is
        // stage 1, row 32 stage 2 and row 33 stage 3. This is the order in which the map by bit
        // positions is built, and it needs all 34 rows.
        const HeatRow* kinds[] = {&dir.bits.rows[0], &dir.bits.rows[32], &dir.bits.rows[33]};
        const char* names[] = {"every bit", "bit 31", "bits 31 of neighbouring words"};
        for (int k = 0; k < 3; ++k) {
            bounds += k == 0 ? " " : "; ";
            // A stage that the test never reached in this direction has no bound to show.
            bounds += kinds[k]->measured ? printed("%.4f", kinds[k]->bound) : std::string("(not measured)");
            bounds += printed(" in the rows of %s (%d sample blocks)", names[k], kinds[k]->samples);
        }
        svg.label(x, y + FONT_TEXT, FONT_TEXT, "start", INK, bounds);
        width = std::max(width, text_width(bounds));
        y += LINE;
    }
    y += 6;
    for (const std::string& line : wrapped(map.verdict, VERDICT_LINE)) {
        svg.label(x, y + FONT_HEADING, FONT_HEADING, "start", map.good ? WORD_INK : BIT31_INK, line,
                  " class=\"verdict\" font-weight=\"bold\"");
        width = std::max(width, text_width(line) * FONT_HEADING / FONT_TEXT);
        y += FONT_HEADING + 6;
    }
    return y;
}

std::string description(const CipherDesc& d, const DiffusionMap& map)
{
    // Only the part with numbers goes through printed, which cuts long texts; the longer sentences
    // and the verdict are appended as strings and stay whole.
    std::string s = printed("A cipher of %d words of 32 bits: %d steps in a pass, run %d times; round function F "
                            "with %d leaves. ",
                            d.words, d.steps, d.passes, d.funcsize);
    s += "The pass is drawn step by step with each step's target, source, operation and round key; then the "
         "tree of F and, for encryption and decryption, a heat map of the worst bias of each input word against "
         "each output word, bit 31 of every input word and of two neighbouring words in rows of their own, and "
         "beside it a heat map by bit positions; every failure of the verdict is marked where it lies. ";
    s += map.verdict + ".";
    return s;
}

}  // namespace

std::string cipher_svg(const CipherDesc& d, const DiffusionMap& map)
{
    Svg body;
    // Measured from the left margin and only ever raised by the sections, so both margins are
    // added for the page's width. y starts at the top margin and ends with the bottom one, so it
    // is already the page's height.
    int width = 0;
    int y = MARGIN;
    y = write_header(body, d, MARGIN, y, width) + SECTION_GAP;
    y = write_pass(body, d, MARGIN, y, width) + SECTION_GAP;
    y = write_tree(body, d, MARGIN, y, width) + SECTION_GAP;
    y = write_map(body, map, MARGIN, y, width) + MARGIN;
    const int page_width = width + 2 * MARGIN;
    const int page_height = y;

    Svg svg;
    svg.add("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
    svg.add("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" height=\"%d\" viewBox=\"0 0 %d %d\" "
            "role=\"img\" aria-labelledby=\"title desc\" font-family=\"sans-serif\">\n",
            page_width, page_height, page_width, page_height);
    svg.add("<title id=\"title\">");
    svg.escape("The cipher of a key: " + shape_line(d));
    svg.add("</title>\n<desc id=\"desc\">");
    svg.escape(description(d, map));
    svg.add("</desc>\n");
    // The white background comes before the body, or it would cover the drawing.
    svg.add("<rect x=\"0\" y=\"0\" width=\"%d\" height=\"%d\" fill=\"#fff\"/>\n", page_width, page_height);
    // Appended directly, as add would cut it to its buffer.
    svg.text += body.text;
    svg.add("</svg>\n");
    return svg.text;
}
