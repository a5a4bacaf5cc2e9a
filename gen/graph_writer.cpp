#include "graph_writer.h"

// Every quantity is computed in double precision in the order in which it is
// written here, products first and then sums and differences from left to
// right, and printed with "%f": the same description always gives the same
// bytes. Indices such as i + 1 are summed as integers, so that the lower edge
// of one band and the upper edge of the next are the same number. This file is
// built without contraction of multiplications and additions (CMakeLists.txt).

GraphLayout graph_layout(int words, int steps)
{
    GraphLayout g;
    g.p = 468.0 / (words + 1);
    g.h = 648.0 / (steps + 2);
    g.r = g.h * 0.12;
    g.base = 714 - (steps + 1) * g.h;
    g.stub = g.p * 0.1;
    g.half = g.p * 0.5;
    g.gap = g.r * 1.1;
    return g;
}

double graph_col(const GraphLayout& g, int j) { return j * g.p + 72; }
double band_top(const GraphLayout& g, int i) { return 714 - i * g.h; }
double band_bot(const GraphLayout& g, int i) { return 714 - (i + 1) * g.h; }
double band_mid(const GraphLayout& g, int i) { return band_top(g, i) - g.h * 0.35; }
double band_knee(const GraphLayout& g, int i) { return band_top(g, i) - g.h * 0.7; }

namespace {

constexpr int PAGE_WIDTH = 612;
constexpr int PAGE_HEIGHT = 792;
constexpr int FONT_SIZE = 8;

void write_line(std::FILE* out, double x0, double y0, double x1, double y1)
{
    std::fprintf(out, "%f %f moveto %f %f lineto stroke\n", x0, y0, x1, y1);
}

// A connector with two bends.
void write_path(std::FILE* out, double x0, double y0, double x1, double y1, double x2, double y2, double x3,
                double y3)
{
    std::fprintf(out, "%f %f moveto %f %f lineto %f %f lineto %f %f lineto stroke\n", x0, y0, x1, y1, x2, y2, x3,
                 y3);
}

void write_column_numbers(std::FILE* out, const char* colour, const GraphLayout& g, int words, double y)
{
    std::fputs(colour, out);
    for (int j = 0; j < words; ++j)
        std::fprintf(out, "%f %f moveto (%d) CText\n", graph_col(g, j), y, j);
}

// The band of step i. The arrow runs from the target's column a to the
// operator on the source's column b and points right when b >= a; `side` is
// +1 or -1 accordingly, so that x + side * d is exactly x + d or x - d. The
// old target word and the result cross in the strip beside column b on the
// side of column a.
void write_step(std::FILE* out, const GraphLayout& g, int words, int i, const RoundStep& step)
{
    const int a = step.target;
    const int b = step.source;
    const bool right = b >= a;
    const double side = right ? 1.0 : -1.0;
    const double top = band_top(g, i);
    const double bot = band_bot(g, i);
    const double mid = band_mid(g, i);
    const double knee = band_knee(g, i);
    const double xa = graph_col(g, a);
    const double xb = graph_col(g, b);

    std::fprintf(out, "%% %d\n", i);
    for (int j = 0; j < words; ++j)
        if (j != a && j != b)
            write_line(out, graph_col(g, j), top, graph_col(g, j), bot);
    write_path(out, xa, top, xa, knee, xb - side * g.half, knee, xb, bot);
    write_line(out, xb, top, xb, mid + g.r);
    write_path(out, xb, mid - g.r, xb, knee, xb - side * g.half, bot, xa, bot);
    write_line(out, xa, mid, xa + side * g.stub, mid);
    // The interpreter moves the arrow's start past the step's label, so no
    // font metrics are needed here. The barb points up and back.
    std::fprintf(out, "%f (%d) stringwidth pop %s %f moveto %f %f lineto %f %f rlineto stroke\n",
                 (xa + side * g.stub) + side * 2, i, right ? "add" : "sub", mid, xb - side * g.gap, mid,
                 -side * g.r, g.r);
    std::fprintf(out, "%f %f %s\n", xb, mid, step.op != 0 ? "OpXor" : "OpAdd");
}

// The label of step i starts 1 point right of the stub's end or ends 1 point
// left of it, 3 points below the arrow.
void write_step_label(std::FILE* out, const GraphLayout& g, int i, const RoundStep& step)
{
    const double xa = graph_col(g, step.target);
    const double y = band_mid(g, i) - 3;
    if (step.source >= step.target)
        std::fprintf(out, "%f %f moveto (%d) show\n", (xa + g.stub) + 1, y, i);
    else
        std::fprintf(out, "%f (%d) stringwidth pop sub %f moveto (%d) show\n", (xa - g.stub) - 1, i, y, i);
}

}  // namespace

void write_graph(std::FILE* out, const RoundStep* step_list, int steps, int passes, int words)
{
    const GraphLayout g = graph_layout(words, steps);
    const double two_r = g.r + g.r;

    std::fprintf(out,
                 "%%!PS-Adobe-2.0\n%%%%BoundingBox: 0 0 %d %d\n%%%%Pages: 1\n%%%%EndComments\n%%%%Page: 1 1\n\n"
                 "/Helvetica findfont %d scalefont setfont 1 setlinewidth\nerasepage\n",
                 PAGE_WIDTH, PAGE_HEIGHT, FONT_SIZE);
    // Each procedure takes a centre x y from the operand stack.
    std::fprintf(out,
                 "/OpCross { 2 copy moveto -%f 0 rmoveto %f 0 rlineto stroke moveto 0 -%f rmoveto 0 %f rlineto "
                 "stroke } bind def\n"
                 "/OpXor { 2 copy %f 0 360 arc stroke OpCross } bind def\n"
                 "/OpAdd { 2 copy moveto -%f -%f rmoveto %f 0 rlineto 0 %f rlineto -%f 0 rlineto closepath "
                 "stroke OpCross } bind def\n"
                 "/CText { dup stringwidth pop 2 div neg 0 rmoveto show } bind def\n",
                 g.r * 0.7, g.r * 1.4, g.r * 0.7, g.r * 1.4, g.r, g.r, g.r, two_r, two_r, two_r);

    write_column_numbers(out, "\n0 0.5 0 setrgbcolor\n", g, words, 716.0);

    std::fputs("\n0 0 0 setrgbcolor\n", out);
    for (int i = 0; i < steps; ++i)
        write_step(out, g, words, i, step_list[i]);
    std::fputs("\n", out);
    for (int j = 0; j < words; ++j)
        write_line(out, graph_col(g, j), band_top(g, steps), graph_col(g, j), g.base);

    std::fputs("\n0.5 0 0 setrgbcolor\n", out);
    for (int i = 0; i < steps; ++i)
        write_step_label(out, g, i, step_list[i]);

    const double bracket_x = graph_col(g, words);
    const double bracket_tip = bracket_x - g.p * 0.2;
    std::fprintf(out,
                 "\n0 1 0 setrgbcolor\n%f %f moveto %f %f lineto %f %f lineto %f %f lineto stroke\n",
                 bracket_tip, 714.0, bracket_x, 714.0, bracket_x, g.base, bracket_tip, g.base);
    std::fprintf(out, "0 0 0 setrgbcolor\n%f %f moveto (x %d) show\n", two_r + bracket_x,
                 714 - ((steps + 1) * g.h) * 0.5, passes);

    write_column_numbers(out, "\n0 0 0.5 setrgbcolor\n", g, words, 706 - (steps + 1) * g.h);
    std::fputs("showpage\n", out);
}
