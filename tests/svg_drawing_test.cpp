// The SVG drawing of cipher_key draw: read back by a strict XML reader of its
// own and by xmllint, checked for every step, the tree, the map and the font
// sizes, and rendered by headless Chromium.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/block_transform.h"
#include "keytool/key_quality.h"
#include "keytool/quality_map.h"
#include "keytool/svg_drawing.h"
#include "keytool/svg_layout.h"
#include "tests/support/test_support.h"

namespace {

// ---- A strict reader for the XML that the drawing is made of --------------

struct Element {
    std::string name;
    std::map<std::string, std::string> attributes;
    std::vector<Element> children;
    std::string text;  // the character data directly inside, entities resolved
    int tx = 0;        // the translation of the element's coordinates
    int ty = 0;
};

// A recursive descent parser over one string. at_ is the next unread byte; name(), chars() and
// element() move it forward and return false once fail() has recorded a message, and their callers
// then give up at once. It accepts less than XML does: comments, CDATA sections and single-quoted
// attributes are refused, which is enough for a drawing that has none of them.
class XmlReader {
public:
    explicit XmlReader(const std::string& s) : s_(s) {}

    // The root element; an empty name and error() set when the text is not
    // well-formed.
    Element document()
    {
        Element root;
        // The declaration is optional, and what stands in it is skipped without being looked at.
        if (s_.compare(0, 5, "<?xml") == 0) {
            const std::size_t end = s_.find("?>");
            if (end == std::string::npos)
                return fail("unterminated declaration"), root;
            at_ = end + 2;
        }
        skip_space();
        if (!element(root))
            return Element{};
        skip_space();
        // For "<svg/><svg/>" the first element ends at byte 6 of 12, so the second root is refused
        // here.
        if (at_ != s_.size())
            fail("text after the root element");
        // The error decides, not the element: root is already filled when text after it is found.
        return error_.empty() ? root : Element{};
    }

    const std::string& error() const { return error_; }

private:
    // Keeps the first message, which is the closest to the cause, and returns false so that a
    // caller can fail and return in one statement.
    bool fail(const std::string& why)
    {
        if (error_.empty())
            error_ = why + " at byte " + std::to_string(at_);
        return false;
    }

    void skip_space()
    {
        // isspace needs a value in the range of unsigned char; a byte of a multi-byte symbol, such
        // as 0xe2, is negative where char is signed.
        while (at_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[at_])))
            ++at_;
    }

    static bool name_char(char c, bool first)
    {
        const unsigned char u = static_cast<unsigned char>(c);
        // A digit, '-' or '.' may follow but not begin a name: font-size is one, while 1x is not.
        return std::isalpha(u) || c == '_' || c == ':' || (!first && (std::isdigit(u) || c == '-' || c == '.'));
    }

    bool name(std::string& out)
    {
        const std::size_t start = at_;
        // The second argument is true at the first character alone, when nothing has been consumed
        // yet.
        while (at_ < s_.size() && name_char(s_[at_], at_ == start))
            ++at_;
        out = s_.substr(start, at_ - start);
        return !out.empty() || fail("a name expected");
    }

    // Character data up to the next '<' or the closing quote, with the five
    // predefined entities and character references; a raw '&' or '<' fails.
    bool chars(char stop, std::string& out)
    {
        // With '<' as the stop, a '<' simply ends the text. With a quote as the stop, a '<' ends
        // the loop too early, and the check after the loop then reports the attribute as
        // unterminated.
        while (at_ < s_.size() && s_[at_] != stop && !(stop == '"' && s_[at_] == '<')) {
            if (s_[at_] == '&') {
                const std::size_t end = s_.find(';', at_);
                if (end == std::string::npos)
                    return fail("unterminated entity");
                const std::string entity = s_.substr(at_ + 1, end - at_ - 1);
                static const std::map<std::string, std::string> known = {
                    {"amp", "&"}, {"lt", "<"}, {"gt", ">"}, {"quot", "\""}, {"apos", "'"}};
                const auto it = known.find(entity);
                // A character reference passes but is stored as '?', whatever its number. Symbols
                // that a test compares must therefore stand in the drawing as plain UTF-8.
                if (it != known.end())
                    out += it->second;
                else if (entity.size() > 1 && entity[0] == '#')
                    out += '?';
                else
                    return fail("unknown entity &" + entity + ";");
                at_ = end + 1;
                continue;
            }
            // Stricter than XML, which allows a bare '>' in an attribute value.
            if (s_[at_] == '>' && stop == '"')
                return fail("'>' in an attribute");
            out += s_[at_++];
        }
        // Text that runs to the end of the input is not an error here; element() reports it as an
        // unclosed tag.
        if (stop == '"' && (at_ >= s_.size() || s_[at_] != '"'))
            return fail("unterminated attribute");
        return true;
    }

    // Expects at_ on the '<' and leaves it just behind the element. The first loop reads the
    // attributes, the second the content up to the closing tag; a tag that ends in "/>" returns
    // from the first loop and has no content.
    bool element(Element& e)
    {
        if (at_ >= s_.size() || s_[at_] != '<')
            return fail("'<' expected");
        ++at_;
        if (!name(e.name))
            return false;
        for (;;) {
            // Kept to see whether any space was skipped: in a="x"b="y" the position has not moved
            // when b is reached, and the tag is refused.
            const std::size_t before = at_;
            skip_space();
            if (at_ >= s_.size())
                return fail("unterminated tag");
            if (s_.compare(at_, 2, "/>") == 0) {
                at_ += 2;
                return true;
            }
            if (s_[at_] == '>') {
                ++at_;
                break;
            }
            if (at_ == before)
                return fail("space expected between attributes");
            std::string key, value;
            if (!name(key))
                return false;
            if (s_.compare(at_, 2, "=\"") != 0)
                return fail("=\" expected after " + key);
            at_ += 2;
            if (!chars('"', value))
                return false;
            // chars() stops on the closing quote without consuming it.
            ++at_;
            // emplace leaves an existing entry alone and says so, which is how a repeated
            // attribute is noticed.
            if (!e.attributes.emplace(key, value).second)
                return fail("attribute " + key + " twice");
        }
        for (;;) {
            // chars() appends, so the text around children is joined: in <g>a<b/>c</g> the text of
            // g is "ac".
            if (!chars('<', e.text))
                return false;
            if (at_ >= s_.size())
                return fail("unclosed <" + e.name + ">");
            if (s_.compare(at_, 2, "</") == 0) {
                at_ += 2;
                std::string closing;
                if (!name(closing))
                    return false;
                if (closing != e.name)
                    return fail("</" + closing + "> closes <" + e.name + ">");
                skip_space();
                if (at_ >= s_.size() || s_[at_] != '>')
                    return fail("'>' expected");
                ++at_;
                return true;
            }
            if (s_.compare(at_, 2, "<!") == 0 || s_.compare(at_, 2, "<?") == 0)
                return fail("no comments, sections or instructions expected");
            // The child is parsed in place. The reference stays valid during the call, because the
            // recursion adds to the child's own vector and not to this one.
            e.children.emplace_back();
            if (!element(e.children.back()))
                return false;
        }
    }

    // A copy, so a reader may be made from a temporary string.
    const std::string s_;
    std::size_t at_ = 0;
    std::string error_;
};

TEST(SvgReader, RefusesWhatIsNotWellFormed)
{
    // The reader must itself tell bad XML from good, or the checks below
    // would prove nothing.
    const char* bad[] = {
        "<svg>",
        "<svg></g>",
        "<svg><g></svg></g>",
        "<svg a=\"1\" a=\"2\"/>",
        "<svg a=1/>",
        "<svg>a & b</svg>",
        "<svg>&nbsp;</svg>",
        "<svg/><svg/>",
        "<svg a=\"x\"b=\"y\"/>",
        "<svg a=\"<\"/>",
    };
    // Both results are checked, since document() promises an empty name together with a message.
    for (const char* text : bad) {
        XmlReader reader(text);
        EXPECT_TRUE(reader.document().name.empty()) << text;
        EXPECT_FALSE(reader.error().empty()) << text;
    }
    XmlReader good("<?xml version=\"1.0\"?>\n<svg a=\"1\"><g b=\"&lt;&amp;\">x &gt; y</g><g/></svg>\n");
    const Element root = good.document();
    ASSERT_EQ(root.name, "svg") << good.error();
    ASSERT_EQ(root.children.size(), 2u);
    EXPECT_EQ(root.children[0].attributes.at("b"), "<&");
    EXPECT_EQ(root.children[0].text, "x > y");
}

// ---- The drawing's contents ----------------------------------------------

// Every element in document order, each with the translation that the
// groups above it add up to; only translations may appear.
void flatten(Element& e, int tx, int ty, std::vector<const Element*>& out, std::string& problems)
{
    // The element is given the sum from above before its own transform is read; that one moves its
    // children.
    e.tx = tx;
    e.ty = ty;
    const auto t = e.attributes.find("transform");
    if (t != e.attributes.end()) {
        int dx = 0, dy = 0;
        char end = 0;
        // The closing bracket is read as a third value to prove that the numbers were whole.
        // "translate(3,4)" gives three values, "translate(1.5,2)" stops at the point after one,
        // and "scale(2)" gives none.
        if (std::sscanf(t->second.c_str(), "translate(%d,%d%c", &dx, &dy, &end) != 3 || end != ')')
            problems += "transform other than a whole translation: " + t->second + "\n";
        tx += dx;
        ty += dy;
    }
    // A parent is entered before its children, which gives document order. The pointers hold as
    // long as the tree is neither moved nor changed.
    out.push_back(&e);
    for (Element& child : e.children)
        flatten(child, tx, ty, out, problems);
}

// The pointers in all lead into root's tree, so they depend on this very object: a copy's list
// would still lead into the original.
struct Drawing {
    Element root;
    std::vector<const Element*> all;
    int width = 0;
    int height = 0;
};

Drawing read_drawing(const std::string& svg)
{
    Drawing d;
    XmlReader reader(svg);
    d.root = reader.document();
    // The ASSERT macros cannot be used in a function that returns a value, so a failed parse is
    // recorded and reading goes on with an empty root.
    EXPECT_EQ(d.root.name, "svg") << reader.error();
    std::string problems;
    flatten(d.root, 0, 0, d.all, problems);
    EXPECT_EQ(problems, "");
    // A missing attribute reads as an empty string and gives 0, which the check for a positive
    // width catches.
    d.width = std::atoi(d.root.attributes["width"].c_str());
    d.height = std::atoi(d.root.attributes["height"].c_str());
    return d;
}

std::vector<const Element*> with_class(const Drawing& d, const std::string& name, const std::string& cls)
{
    std::vector<const Element*> found;
    for (const Element* e : d.all) {
        const auto c = e->attributes.find("class");
        // The whole attribute has to match, so an element with several classes is not found by one
        // of them.
        if (e->name == name && c != e->attributes.end() && c->second == cls)
            found.push_back(e);
    }
    return found;
}

int attribute(const Element& e, const char* name)
{
    const auto a = e.attributes.find(name);
    // A missing attribute gives -1, which fails the lower bounds set on sizes and places. atoi
    // drops a fraction: "9.5" counts as 9.
    return a == e.attributes.end() ? -1 : std::atoi(a->second.c_str());
}

// A map of the given shape with every cell within the bound but the bit-31
// row of word 0, which is out of it and marked, as a made-up measurement; in
// D (when there) the rows of bit 31 were not measured.
DiffusionMap made_up_map(int words, bool both)
{
    // A verdict as long as the longest: every figure of every stage failed.
    std::string verdict = "Verdict: weak: flipping bit 31 of word 0 changes bit 0 of output word 0 in 0.00% of "
                          "blocks in encryption (a good cipher: 50%); out of bounds: ";
    for (const char* stage : {"stage 1: ", "; stage 2: ", "; stage 3: "}) {
        verdict += stage;
        const char* sep = "";
        for (const char* d : {"E", "D"})
            for (const char* figure : {"bits changed", "worst input bit", "worst pair", "chi-square"}) {
                verdict += std::string(sep) + d + " " + figure;
                sep = ", ";
            }
    }
    DiffusionMap map{words, {}, verdict, false};
    for (char name : {'E', 'D'}) {
        if (name == 'D' && !both)
            break;
        DiffusionMapDirection dir{name, {"by word", "output word", words, {}, {}},
                                  {"by bit position", "output bit", 32, {}, {}}};
        // The rows of the stages of bit 31 (top) have a bound of their own.
        const auto row = [&](const std::string& label, const std::string& flips, bool bit31, int columns,
                             bool top) {
            return HeatRow{label, flips, bit31, !(top && name == 'D'), top ? 0.04 : 0.12, top ? 4096 : 512,
                           std::vector<double>(static_cast<std::size_t>(columns), 0.03)};
        };
        for (int w = 0; w < words; ++w) {
            dir.words.rows.push_back(row("word " + std::to_string(w), "input word " + std::to_string(w) + " every bit",
                                         false, words, false));
            dir.words.rows.push_back(row("bit 31", "input word " + std::to_string(w) + " bit 31", true, words, true));
            if (w + 1 < words)
                dir.words.rows.push_back(
                    row("31+31", "input words " + std::to_string(w) + "+ bits 31", true, words, true));
        }
        for (int b = 0; b < 32; ++b)
            dir.bits.rows.push_back(
                row("bit " + std::to_string(b), "input bit " + std::to_string(b), b == 31, 32, false));
        dir.bits.rows.push_back(row("31 alone", "input bit 31 alone", true, 32, true));
        dir.bits.rows.push_back(row("31+31", "input bits 31+31", true, 32, true));
        if (name == 'E') {
            for (double& v : dir.words.rows[1].cells)
                v = 0.5;
            for (double& v : dir.bits.rows[32].cells)
                v = 0.5;
            dir.words.marks.push_back({1, 0, "E, stage 2: worst pair"});
            dir.bits.marks.push_back({32, 0, "E, stage 2: worst pair"});
            dir.bits.marks.push_back({32, -1, "E, stage 2: worst input bit"});
        }
        map.directions.push_back(dir);
    }
    return map;
}

// A description of the shape, from keys made from a printed seed.
CipherPtr shape(std::uint32_t seed, int words, int steps, int funcsize = 0)
{
    // A zero leaves that part of the shape open. The search gives up after 200000 keys, and the
    // caller gets null.
    const test::Bytes key = test::find_key(seed, 200000, [&](const CipherDesc& d) {
        return (words == 0 || d.words == words) && (steps == 0 || d.steps == steps) &&
               (funcsize == 0 || d.funcsize == funcsize);
    });
    if (key.empty())
        return nullptr;
    return test::derive(key);
}

struct ShapeCase {
    const char* what;
    int words;
    int steps;
    int funcsize;
};

// The smallest block, the largest shape (31 words, 127 steps), the largest
// tree, a pass without random steps, and one of each in between.
const ShapeCase SHAPES[] = {
    {"two words", 2, 0, 0},
    {"31 words, 127 steps", 31, 127, 0},
    {"31 leaves", 0, 0, 31},
    {"as many steps as words", 12, 12, 0},
    {"17 words, 70 steps", 17, 70, 0},
};
// Fixed, so each run searches the same sequence of keys and finds the same shapes.
constexpr std::uint32_t SHAPE_SEED = 0x73766731;

// A shape that is not found fails the test by name, yet the others are still returned and checked.
std::vector<CipherPtr> shape_ciphers()
{
    std::vector<CipherPtr> ciphers;
    for (const ShapeCase& c : SHAPES) {
        CipherPtr desc = shape(SHAPE_SEED, c.words, c.steps, c.funcsize);
        EXPECT_TRUE(desc) << c.what << ": no key found from seed " << SHAPE_SEED;
        if (desc)
            ciphers.push_back(std::move(desc));
    }
    return ciphers;
}

TEST(SvgDrawing, IsWellFormedAndSelfContained)
{
    for (const CipherPtr& desc : shape_ciphers()) {
        const std::string svg = cipher_svg(*desc, made_up_map(desc->words, true));
        SCOPED_TRACE(std::to_string(desc->words) + " words, " + std::to_string(desc->steps) + " steps");
        const Drawing d = read_drawing(svg);
        ASSERT_EQ(d.root.name, "svg");
        EXPECT_EQ(d.root.attributes.at("xmlns"), "http://www.w3.org/2000/svg");
        // Drawn at 100 %: the page is as large as its coordinates.
        EXPECT_GT(d.width, 0);
        EXPECT_EQ(d.root.attributes.at("viewBox"),
                  "0 0 " + std::to_string(d.width) + " " + std::to_string(d.height));
        // Title and description come first, for readers that speak them.
        ASSERT_GE(d.root.children.size(), 2u);
        EXPECT_EQ(d.root.children[0].name, "title");
        // The block size is in bytes, four to a word: 31 words read as 124.
        EXPECT_NE(d.root.children[0].text.find("blocksize = " + std::to_string(desc->words * 4)), std::string::npos);
        EXPECT_EQ(d.root.children[1].name, "desc");
        EXPECT_NE(d.root.children[1].text.find("Verdict: weak"), std::string::npos);
        // Nothing in the drawing may run code or fetch anything: elements are refused by name,
        // attributes by name or by a reference in their value.
        for (const Element* e : d.all) {
            EXPECT_TRUE(e->name != "script" && e->name != "foreignObject" && e->name != "style" &&
                        e->name != "image" && e->name != "use" && e->name != "a")
                << e->name;
            for (const auto& [key, value] : e->attributes) {
                // rfind with position 0 tests the beginning of the name, so event handlers such as
                // onclick are caught.
                EXPECT_FALSE(key.rfind("on", 0) == 0 || key.find("href") != std::string::npos || key == "style")
                    << e->name << " " << key;
                EXPECT_EQ(value.find("url("), std::string::npos) << e->name << " " << key;
            }
        }
        // The first match is the namespace, checked above; the search goes on one byte behind it.
        EXPECT_EQ(svg.find("http", svg.find("http") + 1), std::string::npos) << "a second address";
    }
}

TEST(SvgDrawing, EveryTextIsAtLeastNinePixelsAndOnThePage)
{
    for (const CipherPtr& desc : shape_ciphers()) {
        const Drawing d = read_drawing(cipher_svg(*desc, made_up_map(desc->words, true)));
        SCOPED_TRACE(std::to_string(desc->words) + " words, " + std::to_string(desc->steps) + " steps");
        int texts = 0;
        for (const Element* e : d.all) {
            if (e->name != "text")
                continue;
            ++texts;
            EXPECT_GE(attribute(*e, "font-size"), 9) << e->text;
            // The place on the page is the element's own coordinate plus what its groups add.
            const int x = e->tx + attribute(*e, "x");
            const int y = e->ty + attribute(*e, "y");
            // y is the baseline, so letters nine pixels high need at least 9 above it to stay on
            // the page.
            EXPECT_TRUE(x >= 0 && x <= d.width && y >= 9 && y <= d.height) << e->text << " at " << x << "," << y;
            // A text that starts at x ends on the page, at half an em per
            // character, which sans-serif faces reach on average.
            if (e->attributes.at("text-anchor") == "start") {
                // Counts characters, not bytes: UTF-8 continuation bytes have 10 as their top bits
                // and are left out, so the three bytes of a circled plus count once. 40 characters
                // at size 10 are taken as 200 pixels wide.
                const std::size_t chars = static_cast<std::size_t>(std::count_if(
                    e->text.begin(), e->text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xc0) != 0x80; }));
                EXPECT_LE(x + static_cast<int>(chars) * attribute(*e, "font-size") / 2, d.width) << e->text;
            }
        }
        // Each step has five texts of its own: number, target, source, operation and key. The
        // shape line and the tree come on top, so the count must be greater.
        EXPECT_GT(texts, desc->steps * 5);
        // Step numbers never share a place: each band is a row of its own.
        const auto steps = with_class(d, "text", "step");
        // Compares each pair once; 127 steps make 8001 pairs.
        for (std::size_t i = 0; i < steps.size(); ++i)
            for (std::size_t j = i + 1; j < steps.size(); ++j) {
                const int dx = std::abs((steps[i]->tx + attribute(*steps[i], "x")) -
                                        (steps[j]->tx + attribute(*steps[j], "x")));
                const int dy = std::abs((steps[i]->ty + attribute(*steps[i], "y")) -
                                        (steps[j]->ty + attribute(*steps[j], "y")));
                EXPECT_TRUE(dy >= 12 || dx >= 100) << steps[i]->text << " and " << steps[j]->text;
            }
    }
}

TEST(SvgDrawing, EveryStepOnceWithItsTargetSourceOpAndKey)
{
    for (const CipherPtr& desc : shape_ciphers()) {
        const Drawing d = read_drawing(cipher_svg(*desc, made_up_map(desc->words, true)));
        SCOPED_TRACE(std::to_string(desc->words) + " words, " + std::to_string(desc->steps) + " steps");
        // In document order, each step number is followed by its row.
        std::vector<std::string> rows, want;
        std::string row;
        for (const Element* e : d.all) {
            const auto c = e->attributes.find("class");
            if (e->name != "text" || c == e->attributes.end())
                continue;
            // A step number closes the row before it and opens the next. The last row has no
            // number after it and is added behind the loop.
            if (c->second == "step") {
                if (!row.empty())
                    rows.push_back(row);
                row = e->text;
            } else if (c->second == "target" || c->second == "source" || c->second == "op" || c->second == "key") {
                // One of these texts ahead of the first step number would form a row of its own
                // and make the comparison fail.
                row += " " + c->second + " " + e->text;
            }
        }
        if (!row.empty())
            rows.push_back(row);
        for (int i = 0; i < desc->steps; ++i) {
            const RoundStep& s = desc->step_list[i];
            // A step 0 with target 3, source 1 and a nonzero op must read "0 target 3 source 1 op
            // ⊕ key K[0]"; op 0 shows the boxed plus instead.
            want.push_back(std::to_string(i) + " target " + std::to_string(s.target) + " source " +
                           std::to_string(s.source) + " op " + (s.op != 0 ? "\u2295" : "\u229e") + " key K[" +
                           std::to_string(i) + "]");
        }
        EXPECT_EQ(rows, want);
        // Each number exactly once, whatever the order.
        std::vector<int> numbers;
        for (const Element* e : with_class(d, "text", "step"))
            numbers.push_back(std::atoi(e->text.c_str()));
        std::sort(numbers.begin(), numbers.end());
        // Stops the test on a wrong count, since the loop below indexes numbers by step.
        ASSERT_EQ(numbers.size(), static_cast<std::size_t>(desc->steps));
        for (int i = 0; i < desc->steps; ++i)
            EXPECT_EQ(numbers[static_cast<std::size_t>(i)], i);
        // The symbols on the source columns: one per step.
        int symbols = 0;
        // A group without children draws nothing and does not count as a symbol.
        for (const Element* e : with_class(d, "g", "symbol"))
            symbols += e->children.empty() ? 0 : 1;
        EXPECT_EQ(symbols, desc->steps);
    }
}

TEST(SvgDrawing, TheTreeHasItsOperatorsAndLeaves)
{
    for (const CipherPtr& desc : shape_ciphers()) {
        const Drawing d = read_drawing(cipher_svg(*desc, made_up_map(desc->words, false)));
        // Inner nodes in the order of their positions, leaves from the left.
        std::string letters, want_letters;
        for (const Element* e : with_class(d, "text", "operator"))
            letters += e->text;
        // A binary tree with funcsize leaves has funcsize - 1 inner nodes, so the opcode of the
        // last list entry is not compared. The leaf kinds further down use every entry.
        for (int p = 0; p < desc->funcsize - 1; ++p)
            want_letters += OPERATOR_LETTERS[desc->node_list[p].opcode];
        EXPECT_EQ(letters, want_letters);
        // Leaf j is the j-th from the left.
        std::vector<std::pair<int, std::string>> placed;
        for (const Element* e : with_class(d, "text", "leaf"))
            placed.emplace_back(e->tx + attribute(*e, "x"), e->text);
        // Pairs sort by x first, which gives the order from the left whatever the order in the
        // document.
        std::sort(placed.begin(), placed.end());
        std::string leaves, want_leaves;
        for (const auto& [x, text] : placed)
            leaves += text;
        // A leaf value of 1 is drawn as 'd', another as 'k'.
        for (int j = 0; j < desc->funcsize; ++j)
            want_leaves += desc->node_list[j].leaf == 1 ? 'd' : 'k';
        EXPECT_EQ(leaves, want_leaves);
    }
}

// The elements of a class inside the heat maps, by map: the map by words of
// E, by bits of E, then those of D.
std::vector<std::vector<const Element*>> in_maps(const Drawing& d, const std::string& cls)
{
    std::vector<std::vector<const Element*>> maps;
    for (const Element* map : with_class(d, "g", "heat-map")) {
        maps.emplace_back();
        std::vector<const Element*> inside;
        std::string problems;
        flatten(const_cast<Element&>(*map), map->tx, map->ty, inside, problems);
        for (const Element* e : inside) {
            const auto c = e->attributes.find("class");
            if (c != e->attributes.end() && c->second == cls)
                maps.back().push_back(e);
        }
    }
    return maps;
}

// The cells of a map (numbered as in_maps numbers them) beyond their bound:
// those with a dot.
std::vector<const Element*> d_cells_beyond(const Drawing& d, std::size_t map)
{
    std::vector<const Element*> beyond;
    const std::vector<const Element*> maps = with_class(d, "g", "heat-map");
    const Element& g = *maps.at(map);
    for (std::size_t i = 0; i + 1 < g.children.size(); ++i) {
        const Element& cell = g.children[i];
        const Element& next = g.children[i + 1];
        if (cell.name == "rect" && next.name == "circle" && next.attributes.at("r") == "2")
            beyond.push_back(&cell);
    }
    return beyond;
}

// The row of a map that an element's y (relative to its map) lies in.
int row_at(const Element& e)
{
    return (attribute(e, "y") + 1 - MAP_HEAD) / MAP_CELL;
}

TEST(SvgDrawing, TheMapHasEveryCellAndMarksBit31)
{
    struct Case {
        int words;
        bool both;
    };
    for (const Case c : {Case{2, true}, Case{9, false}, Case{31, true}}) {
        auto desc = shape(SHAPE_SEED, c.words, 0);
        ASSERT_TRUE(desc);
        const DiffusionMap map = made_up_map(c.words, c.both);
        const Drawing d = read_drawing(cipher_svg(*desc, map));
        int cells = 0, beyond = 0, unmeasured = 0, dots = 0;
        for (const Element* e : d.all) {
            dots += e->name == "circle" && e->attributes.at("r") == "2" && e->attributes.at("fill") == "#000" ? 1 : 0;
            if (e->name != "rect" || e->children.empty() || e->children[0].name != "title")
                continue;
            const std::string& t = e->children[0].text;
            if (t.find(" to output word ") == std::string::npos && t.find(" to output bit ") == std::string::npos)
                continue;
            ++cells;
            if (t.find("not measured") != std::string::npos) {
                ++unmeasured;
                EXPECT_EQ(t.rfind("D: input ", 0), 0u) << t;
                EXPECT_NE(t.find("31"), std::string::npos) << t;
                continue;
            }
            const bool made_weak = e->attributes.at("fill") == "#8c001e";
            beyond += made_weak ? 1 : 0;
            EXPECT_NE(t.find(made_weak ? "|bias| 0.5000" : "|bias| 0.0300"), std::string::npos) << t;
        }
        const int directions = c.both ? 2 : 1;
        const int word_rows = 3 * c.words - 1;
        EXPECT_EQ(cells, directions * (word_rows * c.words + 34 * 32));
        EXPECT_EQ(unmeasured, c.both ? (2 * c.words - 1) * c.words + 2 * 32 : 0);
        // The rows by bit positions are labelled in order.
        const auto rows = with_class(d, "text", "row");
        ASSERT_EQ(rows.size(), static_cast<std::size_t>(directions * (word_rows + 34)));
        EXPECT_EQ(rows[static_cast<std::size_t>(word_rows + 7)]->text, "bit 7");
        EXPECT_EQ(rows[static_cast<std::size_t>(word_rows + 32)]->text, "31 alone");
        EXPECT_EQ(beyond, c.words + 32);
        // One dot for each cell beyond its bound, and one in the scale.
        EXPECT_EQ(dots, beyond + 3);
        // The rows of bit 31 alone and of two bits 31 are marked apart, and
        // the row of bit 31 of the map by bit positions.
        EXPECT_EQ(static_cast<int>(with_class(d, "rect", "bit31").size()), directions * (2 * c.words - 1 + 3));
        // Each mark where it was put: on its cell, or framing its row.
        const auto marks = in_maps(d, "mark");
        ASSERT_EQ(marks.size(), static_cast<std::size_t>(2 * directions));
        ASSERT_EQ(marks[0].size(), 1u);
        EXPECT_EQ(row_at(*marks[0][0]), 1);
        EXPECT_EQ(attribute(*marks[0][0], "x") + 1, map_cell(1, 0).x);
        ASSERT_EQ(marks[1].size(), 2u);
        for (const Element* m : marks[1])
            EXPECT_EQ(row_at(*m), 32);
        EXPECT_EQ(attribute(*marks[1][1], "width"), 32 * MAP_CELL);
        for (std::size_t i = 2; i < marks.size(); ++i)
            EXPECT_TRUE(marks[i].empty());
        for (const char* cls : {"verdict", "verdict-head"}) {
            std::string verdict;
            for (const Element* e : with_class(d, "text", cls))
                verdict += e->text;
            EXPECT_EQ(verdict, map.verdict) << cls;
        }
    }
}

// Real measurements: the sample key is weak in bit 31 alone, so the map by
// bit positions marks bit 31 and nothing in rows 0 to 30 (no mark, no cell
// beyond its bound); every weak key among keys from a printed seed has at
// least one mark, and a good key none.
TEST(SvgDrawing, TheMapMarksEveryFailureOfTheVerdict)
{
    const auto drawing_of = [](const test::Bytes& key, KeyQuality& q) {
        const CipherPtr desc = test::derive(key);
        EXPECT_TRUE(measure_key_quality(*desc, key.size(), {cipher_seed(*desc), 4}, q));
        return read_drawing(cipher_svg(*desc, diffusion_map(q)));
    };
    KeyQuality q;
    const Drawing sample = drawing_of(test::read_file(SAMPLE_KEY), q);
    ASSERT_FALSE(q.good);
    const auto marks = in_maps(sample, "mark");
    ASSERT_EQ(marks.size(), 4u);
    for (const std::size_t bits : {1u, 3u}) {
        ASSERT_FALSE(marks[bits].empty());
        std::set<int> rows;
        for (const Element* m : marks[bits])
            rows.insert(row_at(*m));
        EXPECT_EQ(*rows.begin(), 31) << "a mark in the rows of bits 0 to 30";
        EXPECT_TRUE(rows.count(31));
        for (const Element* e : d_cells_beyond(sample, bits))
            EXPECT_GE(row_at(*e), 31) << e->children[0].text;
    }
    const std::uint32_t seed = 0x6d61726b;
    SCOPED_TRACE("search seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    int weak = 0;
    for (int i = 0; i < 40 && weak < 12; ++i) {
        const test::Bytes key = test::random_bytes(rng, 16 + rng() % 17);
        if (test::derive(key)->words > 16)
            continue;
        KeyQuality kq;
        const Drawing d = drawing_of(key, kq);
        std::size_t count = 0;
        for (const auto& map : in_maps(d, "mark"))
            count += map.size();
        if (kq.good) {
            EXPECT_EQ(count, 0u);
            continue;
        }
        ++weak;
        EXPECT_GT(count, 0u) << verdict_text(kq);
    }
    EXPECT_GE(weak, 12);
}

TEST(SvgDrawing, SameBytesForTheSameCipher)
{
    for (const CipherPtr& desc : shape_ciphers()) {
        const DiffusionMap map = made_up_map(desc->words, true);
        // Two separate calls, so a result that depended on addresses or on leftover state could
        // show up as a difference.
        EXPECT_EQ(cipher_svg(*desc, map), cipher_svg(*desc, map));
    }
}

// ---- The map against an independent measurement ---------------------------

// The worst |bias| of each cell by the reference E, with another random
// source and its own samples.
std::vector<double> reference_map(const CipherDesc& desc, int samples, std::uint32_t seed)
{
    const int w = desc.words;
    const int bits = 32 * w;
    std::vector<int> changed(static_cast<std::size_t>(bits * bits), 0);
    std::minstd_rand rng(seed);
    std::vector<std::uint32_t> base(static_cast<std::size_t>(w)), flipped(static_cast<std::size_t>(w));
    for (int s = 0; s < samples; ++s) {
        for (auto& v : base)
            v = static_cast<std::uint32_t>(rng()) ^ (static_cast<std::uint32_t>(rng()) << 16);
        std::vector<std::uint32_t> out = base;
        E(desc, out.data());
        for (int i = 0; i < bits; ++i) {
            flipped = base;
            flipped[static_cast<std::size_t>(i / 32)] ^= 1u << (i % 32);
            E(desc, flipped.data());
            for (int j = 0; j < bits; ++j)
                changed[static_cast<std::size_t>(i * bits + j)] +=
                    ((flipped[static_cast<std::size_t>(j / 32)] ^ out[static_cast<std::size_t>(j / 32)]) >>
                     (j % 32)) & 1u;
        }
    }
    // A word's first row holds every one of its bits, its second bit 31,
    // at 2 word + kind.
    std::vector<double> cells(static_cast<std::size_t>(2 * w * w), 0.0);
    for (int i = 0; i < bits; ++i)
        for (int j = 0; j < bits; ++j) {
            const double bias = std::fabs(static_cast<double>(changed[static_cast<std::size_t>(i * bits + j)]) /
                                              samples - 0.5);
            for (int kind = 0; kind < 2; ++kind) {
                if (kind == 1 && i % 32 != 31)
                    continue;
                double& cell = cells[static_cast<std::size_t>((2 * (i / 32) + kind) * w + j / 32)];
                cell = std::max(cell, bias);
            }
        }
    return cells;
}

// The number of cells that the judge finds far beyond any bound and well
// within one, after checking that the map agrees on each; only what the test
// measured is compared, since it stops at the first figure out of bounds.
std::pair<int, int> compare_with_judge(const test::Bytes& key, std::uint32_t seed)
{
    const CipherPtr desc = test::derive(key);
    KeyQuality q;
    EXPECT_TRUE(measure_key_quality(*desc, key.size(), {cipher_seed(*desc), 4}, q));
    const DiffusionMap map = diffusion_map(q);
    EXPECT_EQ(map.directions.size(), 2u);
    EXPECT_EQ(map.directions[0].name, 'E');
    const std::vector<double> judge = reference_map(*desc, 1024, seed);
    const std::size_t words = static_cast<std::size_t>(desc->words);
    int weak = 0, clear = 0;
    for (std::size_t c = 0; c < judge.size(); ++c) {
        // The map's rows of a word: every bit at 3 word, bit 31 at 3 word + 1.
        const std::size_t word = c / words / 2, kind = c / words % 2;
        const HeatRow& row = map.directions[0].words.rows.at(3 * word + kind);
        EXPECT_TRUE(row.measured);
        const double v = row.cells.at(c % words);
        const double bound = row.bound;
        if (judge[c] > 0.45) {
            ++weak;
            EXPECT_GT(v, bound) << "cell " << c << ", judge's seed " << seed;
        } else if (judge[c] < 0.07) {
            ++clear;
            EXPECT_LE(v, bound) << "cell " << c << ", judge's seed " << seed;
        }
    }
    return {weak, clear};
}

TEST(SvgDrawing, TheMapShowsWhatAnIndependentMeasurementFinds)
{
    const std::uint32_t seed = 0x6d617031;
    // The sample key: flipping bit 31 of a word leaves some bit of every
    // output word as it was.
    const std::pair<int, int> sample = compare_with_judge(test::read_file(SAMPLE_KEY), seed);
    EXPECT_GT(sample.first, 0);
    // A small key that the test calls good, from keys of 32 bytes drawn from
    // the seed: the judge finds its cells within the bounds.
    std::mt19937 rng(seed);
    test::Bytes good;
    for (int tries = 0; tries < 200 && good.empty(); ++tries) {
        test::Bytes key = test::random_bytes(rng, 32);
        const CipherPtr desc = test::derive(key);
        if (desc->words > 4 || desc->steps * desc->passes > 160)
            continue;
        KeyQuality q;
        if (measure_key_quality(*desc, key.size(), {cipher_seed(*desc), 4}, q) && q.good)
            good = key;
    }
    ASSERT_FALSE(good.empty()) << "no good key of the shape from seed " << seed;
    const std::pair<int, int> checked = compare_with_judge(good, seed);
    EXPECT_EQ(checked.first, 0);
    EXPECT_GT(checked.second, 0);
}

// ---- Through the real program and a real browser ---------------------------

std::string draw(const std::string& key_path, const std::string& dir, const std::string& name)
{
    // The program runs inside dir, so relative names for the key and the drawing both refer to
    // that folder.
    const test::RunResult r = test::run(CIPHER_KEY, {"draw", key_path, name}, dir);
    EXPECT_EQ(r.status, 0) << r.out;
    return test::read_text(dir + "/" + name);
}

TEST(SvgDrawing, CipherKeyDrawWritesTheSameBytesEveryRun)
{
    test::TempDir dir;
    test::write_file(dir.file("k"), test::read_file(SAMPLE_KEY));
    const std::string first = draw("k", dir.path(), "a.svg");
    EXPECT_EQ(draw("k", dir.path(), "b.svg"), first);
    const Drawing d = read_drawing(first);
    // at() throws when the text is missing, which fails the test instead of reading past the end.
    // The 11 in the line is the number of steps counted below.
    EXPECT_EQ(with_class(d, "text", "shape").at(0)->text, "blocksize = 32, rounds = 11 * 8, funcsize = 17");
    EXPECT_EQ(with_class(d, "text", "step").size(), 11u);
}

TEST(SvgDrawing, XmllintReadsIt)
{
    if (!test::have_command("xmllint"))
        GTEST_SKIP() << "xmllint (Debian's libxml2-utils) is not installed";
    test::TempDir dir;
    for (const CipherPtr& desc : shape_ciphers()) {
        test::write_file(dir.file("d.svg"), cipher_svg(*desc, made_up_map(desc->words, true)));
        const test::RunResult lint = test::shell("xmllint --noout '" + dir.file("d.svg") + "' 2>&1");
        EXPECT_EQ(lint.status, 0) << lint.out;
        // xmllint prints nothing for a well-formed document, so this also refuses mere warnings.
        EXPECT_EQ(lint.out, "");
    }
}

// A screenshot by headless Chromium as a PPM image, or an empty vector with
// the reason why there is none.
struct Picture {
    int width = 0;
    int height = 0;
    std::vector<unsigned char> rgb;
};

const char* CHROMIUM = "/usr/bin/chromium";

// An empty string means that both programs are there; otherwise it is the reason given for
// skipping.
std::string missing_renderer()
{
    if (access(CHROMIUM, X_OK) != 0)
        return "Chromium (/usr/bin/chromium, Debian's chromium) is not installed";
    if (!test::have_command("pngtopnm"))
        return "pngtopnm (Debian's netpbm) is not installed";
    return "";
}

Picture screenshot(const test::TempDir& dir, const std::string& svg, int width, int height)
{
    // Chromium keeps its profile, caches and temporary files in the test's
    // own folder.
    const std::string profile = dir.file("profile");
    const std::string png = dir.file("shot.png");
    // The leading cd makes the relative names, the profile and home folders and shot.ppm, land in
    // the test's folder. Chromium's own exit status is dropped by the semicolon: what counts is
    // whether pngtopnm could read a picture.
    std::string command = "cd '" + dir.path() + "' && mkdir -p profile home && HOME='" + dir.file("home") +
                          "' XDG_CONFIG_HOME='" + dir.file("home") + "' XDG_CACHE_HOME='" + dir.file("home") +
                          "' TMPDIR='" + dir.path() + "' " + CHROMIUM +
                          " --headless --disable-gpu --disable-quic --no-first-run --disable-background-networking"
                          " --disable-component-update --disable-sync --disable-dev-shm-usage --user-data-dir='" +
                          profile + "'";
    // Chromium refuses to start as root while its sandbox is on.
    if (geteuid() == 0)
        command += " --no-sandbox";
    command += " '--screenshot=" + png + "' --window-size=" + std::to_string(width) + "," +
               std::to_string(height) + " 'file://" + svg + "' >/dev/null 2>&1; pngtopnm '" + png + "' > shot.ppm";
    const test::RunResult r = test::shell(command);
    EXPECT_EQ(r.status, 0) << r.out;
    Picture p;
    const test::Bytes ppm = test::read_file(dir.file("shot.ppm"));
    int maxval = 0, used = 0;
    // %n stores how many bytes the header took and is not counted among the three values. A
    // maximum of 255 means one byte per colour.
    if (std::sscanf(reinterpret_cast<const char*>(ppm.data()), "P6 %d %d %d%n", &p.width, &p.height, &maxval, &used) !=
            3 ||
        maxval != 255) {
        ADD_FAILURE() << "no picture: " << r.out;
        return p;
    }
    // A single whitespace byte separates the header from the pixels, hence the 1.
    p.rgb.assign(ppm.begin() + used + 1, ppm.end());
    return p;
}

TEST(SvgDrawing, ChromiumDrawsIt)
{
    const std::string missing = missing_renderer();
    if (!missing.empty())
        GTEST_SKIP() << missing;
    struct Case {
        const char* what;
        test::Bytes key;
    };
    const Case cases[] = {
        {"the sample key", test::read_file(SAMPLE_KEY)},
        {"31 words, 127 steps", test::find_key(SHAPE_SEED, 200000, [](const CipherDesc& d) {
             return d.words == 31 && d.steps == 127;
         })},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir dir;
        test::write_file(dir.file("k"), c.key);
        const Drawing d = read_drawing(draw("k", dir.path(), "k.svg"));
        const Picture p = screenshot(dir, dir.file("k.svg"), d.width, d.height);
        ASSERT_EQ(p.width, d.width);
        ASSERT_EQ(p.height, d.height);
        ASSERT_EQ(p.rgb.size(), static_cast<std::size_t>(3 * p.width * p.height));
        // Not blank: dark ink of text and lines, and the reds of the weak
        // cells of both keys' maps (each has input bits beyond the bound).
        std::size_t dark = 0, red = 0;
        for (std::size_t i = 0; i + 2 < p.rgb.size(); i += 3) {
            const int r = p.rgb[i], g = p.rgb[i + 1], b = p.rgb[i + 2];
            dark += r + g + b < 200 ? 1 : 0;
            red += r > 120 && g < 60 && b < 80 ? 1 : 0;
        }
        const std::size_t pixels = static_cast<std::size_t>(p.width) * static_cast<std::size_t>(p.height);
        EXPECT_GT(dark, pixels / 200) << dark << " dark pixels of " << pixels;
        EXPECT_GT(red, pixels / 1000) << red << " red pixels of " << pixels;
        // Every mark of the maps is drawn: dark pixels along its upper edge.
        const auto pixel_sum = [&](int x, int y) {
            const std::size_t at = 3 * (static_cast<std::size_t>(y) * static_cast<std::size_t>(p.width) +
                                        static_cast<std::size_t>(x));
            return p.rgb[at] + p.rgb[at + 1] + p.rgb[at + 2];
        };
        const std::vector<const Element*> maps = with_class(d, "g", "heat-map");
        const auto marks = in_maps(d, "mark");
        std::size_t mark_count = 0;
        for (std::size_t m = 0; m < marks.size(); ++m)
            for (const Element* mark : marks[m]) {
                ++mark_count;
                const int x = mark->tx + attribute(*mark, "x"), y = mark->ty + attribute(*mark, "y");
                int dark_edge = 0;
                for (int dx = 0; dx < attribute(*mark, "width"); ++dx)
                    dark_edge += pixel_sum(x + dx, y) < 100 ? 1 : 0;
                EXPECT_GT(dark_edge, 0) << mark->children.at(0).text;
            }
        EXPECT_GT(mark_count, 0u) << "a weak key's drawing without a mark";
        if (std::string(c.what) == "the sample key") {
            // In the maps by bit positions, rows 0 to 30 are clear: nothing
            // beyond a bound, no mark, no dot; row 31 is red and marked.
            for (const std::size_t m : {1u, 3u}) {
                const Point origin = map_cell(0, 0);
                // The translation of the map's own elements.
                const Element& first = maps[m]->children.at(0);
                const int x0 = first.tx + origin.x, y0 = first.ty + origin.y;
                std::size_t red_clear = 0, dark_clear = 0, red_31 = 0, dark_31 = 0;
                for (int y = y0 + 1; y < y0 + 32 * MAP_CELL - 2; ++y)
                    for (int x = x0 + 1; x < x0 + 32 * MAP_CELL - 1; ++x) {
                        const std::size_t at = 3 * (static_cast<std::size_t>(y) * static_cast<std::size_t>(p.width) +
                                                    static_cast<std::size_t>(x));
                        const int r = p.rgb[at], g = p.rgb[at + 1], b = p.rgb[at + 2];
                        const bool is_red = r > 120 && g < 60 && b < 80, is_dark = r + g + b < 100;
                        // The frame of row 31 reaches a pixel or two into its neighbours.
                        const bool row_31 = y >= y0 + 31 * MAP_CELL + 2;
                        if (!row_31 && y >= y0 + 31 * MAP_CELL - 3)
                            continue;
                        (row_31 ? red_31 : red_clear) += is_red ? 1 : 0;
                        (row_31 ? dark_31 : dark_clear) += is_dark ? 1 : 0;
                    }
                EXPECT_EQ(red_clear, 0u) << "map " << m;
                EXPECT_EQ(dark_clear, 0u) << "map " << m;
                EXPECT_GT(red_31, 100u) << "map " << m;
                EXPECT_GT(dark_31, 10u) << "map " << m;
            }
        }
        // The bottom right corner is the page's white.
        const std::size_t last = 3 * (pixels - 1);
        EXPECT_EQ(p.rgb[last] + p.rgb[last + 1] + p.rgb[last + 2], 3 * 255);
    }
}

}  // namespace
