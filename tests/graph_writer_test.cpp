// The PostScript graph: the exact text for hand-built and real descriptions,
// and the document as a real PostScript interpreter draws it.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <sstream>
#include <utility>

#include "gen/graph_writer.h"
#include "tests/support/golden.h"
#include "tests/support/test_support.h"

namespace {

// The worked example: two words, two steps, two passes; step 0 takes word 0
// into a xor on word 1, step 1 takes word 1 into an add on word 0.
const std::vector<RoundStep> EXAMPLE_STEPS = {{0, 1, 1}, {1, 0, 0}};
constexpr int EXAMPLE_WORDS = 2;
constexpr int EXAMPLE_PASSES = 2;

// The golden files graph_example.ps (the worked example) and graph_key.ps
// (cipher_gen's drawing for tests/fixtures/graph.key: 7 words, 20 steps, 4
// passes, two-digit labels and arrows both ways) are rewritten by a run with
// CIPHER_UPDATE_GOLDEN=1 (tests/support/golden.h).
const std::string GRAPH_KEY = FIXTURE_DIR "/graph.key";

// Runs write_graph on the stream that capture supplies and hands back the text, so the tests can
// compare a document without naming a file.
std::string graph_text(const RoundStep* steps, int count, int passes, int words)
{
    return test::capture([&](std::FILE* out) { write_graph(out, steps, count, passes, words); });
}

std::string graph_text(const CipherDesc& desc)
{
    return graph_text(desc.step_list, desc.steps, desc.passes, desc.words);
}

std::string example_text()
{
    return graph_text(EXAMPLE_STEPS.data(), static_cast<int>(EXAMPLE_STEPS.size()), EXAMPLE_PASSES,
                      EXAMPLE_WORDS);
}

// Formats with six decimals, as the numbers in the document have, so a layout value can be
// compared by its printed form where its double is not a round number.
std::string printed(double value)
{
    char text[64];
    std::snprintf(text, sizeof text, "%f", value);
    return text;
}

// Empty lines are kept, since one of them ends the list of labels in a test below. A newline at
// the very end adds no extra line, so back() is the last line with text.
std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// A real description of the given shape, found among keys made from a seed.
CipherPtr derive_shape(std::uint32_t seed, int words, int steps)
{
    const test::Bytes key = test::find_key(seed, 40000, [&](const CipherDesc& d) {
        return d.words == words && d.steps == steps;
    });
    // No key of the shape was found. The null result is left for the callers to report, so each of
    // them has to test it before use.
    if (key.empty())
        return nullptr;
    return test::derive(key);
}

// Width and height from a PNG's header chunk.
std::pair<unsigned, unsigned> png_size(const test::Bytes& image)
{
    // PNG stores its numbers with the high byte first, the width at byte 16 and the height at byte
    // 20, so the image needs at least 24 bytes. A width of 612 is stored as 0, 0, 2, 100, and 2 *
    // 256 + 100 gives it back.
    auto be32 = [&](std::size_t at) {
        return static_cast<unsigned>(image[at]) << 24 | static_cast<unsigned>(image[at + 1]) << 16 |
               static_cast<unsigned>(image[at + 2]) << 8 | static_cast<unsigned>(image[at + 3]);
    };
    return {be32(16), be32(20)};
}

}  // namespace

// The columns stand at 72 and 228, and three bands of 162 points, two steps and a closing one, run
// from 714 down to 228. In step 0 the arrow is at 657.3 and the circle has radius 19.44, so column
// 1 stops at 676.74 and goes on at 637.86. The crossing lines at the foot of each step show the
// two words changing places.
TEST(GraphWriter, WorkedExampleCoordinates)
{
    // Every point that the worked example names, in the order in which the
    // document must hold them; each is a whole line of the document.
    const std::vector<std::string> want = {
        "/OpCross { 2 copy moveto -13.608000 0 rmoveto 27.216000 0 rlineto stroke moveto 0 -13.608000 rmoveto "
        "0 27.216000 rlineto stroke } bind def",
        "/OpXor { 2 copy 19.440000 0 360 arc stroke OpCross } bind def",
        "/OpAdd { 2 copy moveto -19.440000 -19.440000 rmoveto 38.880000 0 rlineto 0 38.880000 rlineto "
        "-38.880000 0 rlineto closepath stroke OpCross } bind def",
        "0 0.5 0 setrgbcolor",
        "72.000000 716.000000 moveto (0) CText",
        "228.000000 716.000000 moveto (1) CText",
        "0 0 0 setrgbcolor",
        "% 0",
        "72.000000 714.000000 moveto 72.000000 600.600000 lineto 150.000000 600.600000 lineto "
        "228.000000 552.000000 lineto stroke",
        "228.000000 714.000000 moveto 228.000000 676.740000 lineto stroke",
        "228.000000 637.860000 moveto 228.000000 600.600000 lineto 150.000000 552.000000 lineto "
        "72.000000 552.000000 lineto stroke",
        "72.000000 657.300000 moveto 87.600000 657.300000 lineto stroke",
        "89.600000 (0) stringwidth pop add 657.300000 moveto 206.616000 657.300000 lineto "
        "-19.440000 19.440000 rlineto stroke",
        "228.000000 657.300000 OpXor",
        "% 1",
        "228.000000 552.000000 moveto 228.000000 438.600000 lineto 150.000000 438.600000 lineto "
        "72.000000 390.000000 lineto stroke",
        "72.000000 552.000000 moveto 72.000000 514.740000 lineto stroke",
        "72.000000 475.860000 moveto 72.000000 438.600000 lineto 150.000000 390.000000 lineto "
        "228.000000 390.000000 lineto stroke",
        "228.000000 495.300000 moveto 212.400000 495.300000 lineto stroke",
        "210.400000 (1) stringwidth pop sub 495.300000 moveto 93.384000 495.300000 lineto "
        "19.440000 19.440000 rlineto stroke",
        "72.000000 495.300000 OpAdd",
        "72.000000 390.000000 moveto 72.000000 228.000000 lineto stroke",
        "228.000000 390.000000 moveto 228.000000 228.000000 lineto stroke",
        "0.5 0 0 setrgbcolor",
        "88.600000 654.300000 moveto (0) show",
        "211.400000 (1) stringwidth pop sub 492.300000 moveto (1) show",
        "0 1 0 setrgbcolor",
        "352.800000 714.000000 moveto 384.000000 714.000000 lineto 384.000000 228.000000 lineto "
        "352.800000 228.000000 lineto stroke",
        "0 0 0 setrgbcolor",
        "422.880000 471.000000 moveto (x 2) show",
        "0 0 0.5 setrgbcolor",
        "72.000000 220.000000 moveto (0) CText",
        "228.000000 220.000000 moveto (1) CText",
        "showpage",
    };
    const std::vector<std::string> lines = lines_of(example_text());
    std::size_t at = 0;
    // The search only moves forward, so other lines may stand between the wanted ones, but their
    // order is fixed.
    for (const std::string& line : want) {
        while (at < lines.size() && lines[at] != line)
            ++at;
        ASSERT_LT(at, lines.size()) << "missing or out of order: " << line;
        // Steps past the match, so a line wanted twice, such as "0 0 0 setrgbcolor", has to occur
        // twice.
        ++at;
    }
    // The search would accept text after the last match; this makes showpage the end of the
    // document.
    EXPECT_EQ(lines.back(), "showpage");

    const GraphLayout g = graph_layout(EXAMPLE_WORDS, 2);
    // 156 and 162 are exact as doubles and can be compared directly. 19.44, which is 0.12 of the
    // band height, has no exact binary form, so it is compared as printed.
    EXPECT_EQ(g.p, 156.0);
    EXPECT_EQ(g.h, 162.0);
    EXPECT_EQ(printed(g.r), "19.440000");
}

TEST(GraphWriter, WorkedExampleMatchesGolden)
{
    const std::string made = example_text();
    EXPECT_EQ(made, test::golden("graph_example.ps", made));
}

TEST(GraphWriter, RealKeyMatchesGoldenInEveryOptionSpelling)
{
    test::TempDir dir;
    // One run gets all three spellings, each with its own output file, so a spelling that is not
    // accepted leaves its file missing or different.
    const test::RunResult r =
        test::run(CIPHER_GEN, {GRAPH_KEY, "-g", "g.ps", "-G", "upper.ps", "-graph", "word.ps"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string made = test::read_text(dir.file("g.ps"));
    const std::string golden = test::golden("graph_key.ps", made);
    // The block size is in bytes: the 7 words of this key times 4 make 28.
    EXPECT_EQ(r.out, "blocksize = 28, rounds = 20 * 4, funcsize = 13\n");
    for (const char* name : {"g.ps", "upper.ps", "word.ps"})
        EXPECT_EQ(test::read_text(dir.file(name)), golden) << name;
}

TEST(GraphWriter, LargestShapeLayout)
{
    // The radius keeps its share of the band height at this size too: 0.12 * 5.023256 is 0.602791.
    const GraphLayout g = graph_layout(MAX_WORDS, MAX_STEPS);
    EXPECT_EQ(printed(g.p), "14.625000");
    EXPECT_EQ(printed(g.h), "5.023256");
    EXPECT_EQ(printed(g.r), "0.602791");
    EXPECT_EQ(printed(g.base), "71.023256");

    const CipherPtr desc = derive_shape(0x6A11, MAX_WORDS, MAX_STEPS);
    ASSERT_TRUE(desc) << "no key of the largest shape found";
    const std::string text = graph_text(*desc);
    EXPECT_NE(text.find("/OpXor { 2 copy 0.602791 0 360 arc stroke OpCross } bind def\n"), std::string::npos);
    // The newline in front ties the match to the start of a line; without it the text could also
    // match the tail of a longer number.
    EXPECT_NE(text.find("\n0 1 0 setrgbcolor\n522.450000 714.000000 moveto 525.375000 714.000000 lineto "
                        "525.375000 71.023256 lineto 522.450000 71.023256 lineto stroke\n"),
              std::string::npos);
    EXPECT_NE(text.find("\n72.000000 63.023256 moveto (0) CText\n"), std::string::npos);

    // Each label lands in its own step's band: the k-th label names step k,
    // 3 points below that step's arrow.
    const std::vector<std::string> lines = lines_of(text);
    int label = 0;
    // The labels are the lines between their colour setting and the next empty line. If the colour
    // line is missing, no label is counted and the check after the loop fails.
    bool in_labels = false;
    for (const std::string& line : lines) {
        if (line == "0.5 0 0 setrgbcolor") {
            in_labels = true;
            continue;
        }
        if (!in_labels)
            continue;
        if (line.empty())
            break;
        char tail[64];
        // Only the end of the line is compared, because the start depends on which side of the
        // arrow the label is on. The counter gives both the band and the number, so a label left
        // out or out of order fails here.
        std::snprintf(tail, sizeof tail, " %f moveto (%d) show", band_mid(g, label) - 3, label);
        EXPECT_TRUE(line.ends_with(tail)) << line << " should end with" << tail;
        ++label;
    }
    EXPECT_EQ(label, MAX_STEPS);
}

TEST(GraphWriter, BandEdgesAreTheSameNumbers)
{
    // The lower edge of a band and the upper edge of the next, and the end of
    // the last band and the start of the closing one, must be the same
    // numbers, or the columns would break.
    for (int words = 2; words <= MAX_WORDS; ++words) {
        for (int steps = words; steps <= MAX_STEPS; ++steps) {
            // ASSERT_EQ compares doubles exactly, with no tolerance, so even a difference in the
            // last bit between the two ways of reaching an edge fails. The last i compares the
            // final step with the closing band.
            const GraphLayout g = graph_layout(words, steps);
            for (int i = 0; i < steps; ++i)
                ASSERT_EQ(band_bot(g, i), band_top(g, i + 1)) << words << " words, " << steps << " steps, " << i;
            // The closing band must have some height: its lower end lies below its upper edge.
            ASSERT_LT(g.base, band_top(g, steps));
        }
    }
}

// Every graph that these tests write goes through a real interpreter, on the
// letter page that the document is drawn for.
class GraphRendering : public ::testing::Test {
protected:
    // A skip in SetUp also keeps the test body from running, so a machine without the interpreter
    // reports these tests as skipped and not as failed.
    void SetUp() override
    {
        if (!test::have_command("gs"))
            GTEST_SKIP() << "Ghostscript (gs) is not installed";
    }

    // The shape travels with the text, so the rendering test can work out the layout that the
    // drawing should fill.
    struct Graph {
        std::string name;
        std::string text;
        int words;
        int steps;
    };

    // The function returns a value, so it cannot use the ASSERT macros, which return nothing. It
    // records a failure with EXPECT and leaves out a graph whose key was not found.
    std::vector<Graph> graphs()
    {
        std::vector<Graph> all;
        all.push_back({"example", example_text(), EXAMPLE_WORDS, 2});
        const test::RunResult real = test::run(CIPHER_GEN, {GRAPH_KEY, "-g", dir_.file("key.ps")});
        EXPECT_EQ(real.status, 0) << real.out;
        all.push_back({"real key", test::read_text(dir_.file("key.ps")), 7, 20});
        const CipherPtr largest = derive_shape(0x6A11, MAX_WORDS, MAX_STEPS);
        const CipherPtr smallest = derive_shape(0x5E11, 2, 2);
        EXPECT_TRUE(largest && smallest) << "no key of an extreme shape found";
        if (largest)
            all.push_back({"largest", graph_text(*largest), MAX_WORDS, MAX_STEPS});
        if (smallest)
            all.push_back({"smallest", graph_text(*smallest), 2, 2});
        return all;
    }

    test::TempDir dir_;
};

TEST_F(GraphRendering, RendersWithoutErrorInsideThePage)
{
    for (const Graph& graph : graphs()) {
        // Adds the graph's name to every failure in this round; the file names are the same for
        // all graphs and would not tell them apart.
        SCOPED_TRACE(graph.name);
        const std::string ps = dir_.file("graph.ps");
        const std::string png = dir_.file("graph.png");
        test::write_file(ps, graph.text);

        const test::RunResult render = test::shell(
            "gs -dSAFER -dBATCH -dNOPAUSE -sPAPERSIZE=letter -sDEVICE=png16m '-sOutputFile=" + png + "' '" + ps + "'");
        EXPECT_EQ(render.status, 0) << render.out;
        // The output is searched as well as the status, and in both spellings, because find tells
        // capitals from small letters.
        EXPECT_EQ(render.out.find("Error"), std::string::npos) << render.out;
        EXPECT_EQ(render.out.find("error"), std::string::npos) << render.out;
        const test::Bytes image = test::read_file(png);
        ASSERT_GE(image.size(), 24u);
        // Byte 0 of a PNG is not a letter; the three letters follow it.
        EXPECT_EQ(std::string(image.begin() + 1, image.begin() + 4), "PNG");
        EXPECT_EQ(png_size(image), std::make_pair(612u, 792u)) << "a letter page at 72 dots per inch";

        const test::RunResult bbox = test::shell("gs -dSAFER -dBATCH -dNOPAUSE -sDEVICE=bbox '" + ps + "'");
        EXPECT_EQ(bbox.status, 0) << bbox.out;
        const auto at = bbox.out.find("%%HiResBoundingBox: ");
        ASSERT_NE(at, std::string::npos) << bbox.out;
        double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
        // Each doubled percent sign in the format stands for one in the text, so four of them
        // match the two that start the comment. The numbers are left, bottom, right and top, in
        // points.
        ASSERT_EQ(std::sscanf(bbox.out.c_str() + at, "%%%%HiResBoundingBox: %lf %lf %lf %lf", &x0, &y0, &x1, &y1),
                  4)
            << bbox.out;
        EXPECT_GE(x0, 0.0);
        EXPECT_GE(y0, 0.0);
        EXPECT_LE(x1, 612.0);
        EXPECT_LE(y1, 792.0);
        // The drawing reaches from the first column to the bracket and from
        // the numbers above to the lower end of the columns.
        const GraphLayout g = graph_layout(graph.words, graph.steps);
        // These bounds point outward, so an empty or cut-off drawing fails although it would lie
        // inside the page. The number under column 0 is centred on it and reaches left of it, and
        // the bracket stands where one more column would be.
        EXPECT_LT(x0, graph_col(g, 0));
        EXPECT_GT(x1, graph_col(g, graph.words));
        EXPECT_LT(y0, g.base);
        EXPECT_GT(y1, 716.0);
    }
}

namespace {

struct Rgb {
    // Signed, so that the difference of two channels can be negative before abs takes it.
    int r, g, b;
};

// A page rendered at 72 dots per inch, one pixel per point, without
// smoothing.
struct Raster {
    int width = 0;
    int height = 0;
    test::Bytes pixels;

    // Rows follow each other from the top, three bytes to a pixel: in a page 612 wide, (1, 2)
    // starts at byte (2 * 612 + 1) * 3 = 3675. Nothing is checked here, so the caller must keep x
    // and y inside the page.
    Rgb at(int x, int y) const
    {
        const std::size_t i = (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                               static_cast<std::size_t>(x)) * 3;
        return {pixels[i], pixels[i + 1], pixels[i + 2]};
    }
};

// Reads a binary portable pixmap: "P6", width, height and 255, with comments
// allowed between them, then one byte of white space and the pixels.
Raster read_ppm(const std::string& path)
{
    const test::Bytes bytes = test::read_file(path);
    std::size_t at = 0;
    // Skips white space and comments before a word and stops at the white space after it without
    // taking it. The calls share the position, so they have to be made in the order of the header.
    auto token = [&] {
        std::string word;
        while (at < bytes.size()) {
            const char c = static_cast<char>(bytes[at]);
            if (c == '#') {
                while (at < bytes.size() && bytes[at] != '\n')
                    ++at;
            } else if (std::isspace(static_cast<unsigned char>(c))) {
                if (!word.empty())
                    break;
                ++at;
            } else {
                word += c;
                ++at;
            }
        }
        return word;
    };
    Raster raster;
    if (token() != "P6")
        return {};
    raster.width = std::atoi(token().c_str());
    raster.height = std::atoi(token().c_str());
    if (token() != "255")
        return {};
    // Exactly one byte is skipped after "255"; a pixel may have the value of a white space
    // character, so skipping more could lose data.
    raster.pixels.assign(bytes.begin() + static_cast<std::ptrdiff_t>(at + 1), bytes.end());
    // With this check at() finds all three bytes of each pixel in the page. A file that fails it
    // gives an empty raster, whose width of 0 the caller notices.
    if (raster.pixels.size() != static_cast<std::size_t>(raster.width) * static_cast<std::size_t>(raster.height) * 3)
        return {};
    return raster;
}

// True when some pixel of the box (in points, origin at the lower left) has
// nearly the colour.
bool has_colour(const Raster& page, double x0, double y0, double x1, double y1, Rgb want)
{
    // Points count from the bottom and rows from the top, so the upper edge gives the first row: a
    // box from 713 to 715 covers rows 77 to 79. Both ends are included.
    for (int y = static_cast<int>(792 - y1); y <= static_cast<int>(792 - y0); ++y)
        for (int x = static_cast<int>(x0); x <= static_cast<int>(x1); ++x) {
            const Rgb c = page.at(x, y);
            // The tolerance of 8 leaves room for rounding: a channel set to 0.5 is 127.5 of 255
            // and may come out as 127 or 128.
            if (std::abs(c.r - want.r) <= 8 && std::abs(c.g - want.g) <= 8 && std::abs(c.b - want.b) <= 8)
                return true;
        }
    return false;
}

}  // namespace

TEST_F(GraphRendering, ExampleColoursStandWhereDrawn)
{
    const std::string ps = dir_.file("example.ps");
    const std::string ppm = dir_.file("example.ppm");
    test::write_file(ps, example_text());
    const test::RunResult render = test::shell(
        "gs -dSAFER -dBATCH -dNOPAUSE -sPAPERSIZE=letter -r72 -sDEVICE=ppmraw '-sOutputFile=" + ppm + "' '" + ps + "'");
    ASSERT_EQ(render.status, 0) << render.out;
    const Raster page = read_ppm(ppm);
    // The size is asserted before any pixel is read, since the boxes below are fixed numbers that
    // fit only a page of this size.
    ASSERT_EQ(page.width, 612);
    ASSERT_EQ(page.height, 792);

    const Rgb black{0, 0, 0}, green{0, 255, 0};
    const Rgb dark_green{0, 128, 0}, dark_red{128, 0, 0}, dark_blue{0, 0, 128};
    struct Mark {
        const char* what;
        double x0, y0, x1, y1;
        Rgb colour;
        bool present;
    };
    // The boxes follow from the coordinates of the worked example. The circle around 228 with
    // radius 19.44 crosses x = 247.44, inside 246 to 249, and the square's left side is at 72 -
    // 19.44 = 52.56. The last entry expects no black, so a crossing line that ran on below 390
    // would fail.
    const Mark marks[] = {
        {"number 0 above column 0", 69, 716, 75, 723, dark_green, true},
        {"number 1 below column 1", 225, 220, 231, 227, dark_blue, true},
        {"label 0 right of the stub", 88, 654, 94, 661, dark_red, true},
        {"label 1 left of the stub", 206, 492, 212, 499, dark_red, true},
        {"xor circle, right of its centre", 246, 656, 249, 659, black, true},
        {"add square, left side", 51, 490, 54, 500, black, true},
        {"barb of the first arrow", 195, 664, 200, 670, black, true},
        {"bracket, upright", 383, 400, 385, 500, green, true},
        {"bracket, upper arm", 355, 713, 380, 715, green, true},
        {"pass count", 422, 470, 440, 478, black, true},
        {"closing band on column 0", 71, 300, 73, 380, black, true},
        {"nothing between the columns in the closing band", 100, 240, 200, 380, black, false},
    };
    for (const Mark& m : marks)
        EXPECT_EQ(has_colour(page, m.x0, m.y0, m.x1, m.y1, m.colour), m.present) << m.what;
}
