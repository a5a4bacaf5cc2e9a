// The shared pieces of the emitted C programs, as text.
#include <gtest/gtest.h>

#include <numeric>

#include "gen/source_pieces.h"
#include "tests/support/test_support.h"

namespace {

std::vector<std::uint32_t> counting(int count)
{
    // Entry i holds i + 1, so a value in the captured text tells which position it came from.
    std::vector<std::uint32_t> v(static_cast<std::size_t>(count));
    std::iota(v.begin(), v.end(), 1u);
    return v;
}

std::string table(int count, TableOrder order)
{
    const auto values = counting(count);
    return test::capture([&](std::FILE* f) { write_table(f, "K", values.data(), count, order); });
}

// Captures the whole function that write_f emits and cuts out just the expression, from behind
// "return k^" up to the semicolon that closes the body. The cases can then name only the tree.
std::string tree(std::vector<FuncNode> nodes)
{
    const std::string text = test::capture(
        [&](std::FILE* f) { write_f(f, nodes.data(), static_cast<int>(nodes.size())); });
    const auto start = text.find("\treturn k^");
    const auto end = text.find(";\n}\n\n", start);
    // The 10 is the length of the start marker: a tab, "return", a space, "k" and "^".
    return text.substr(start + 10, end - start - 10);
}

}  // namespace

TEST(SourcePieces, TableOfThirtyTwoTakesSevenLines)
{
    // 32 entries at five a line make six full lines and a seventh with two. Crossing 9, 15 and 16
    // also pins the lowercase hex digits and the zero padding to eight places.
    const std::string t = table(32, TableOrder::FORWARD);
    const std::string want =
        "static unsigned int K[32] =\n{\n"
        "\t0x00000001U,0x00000002U,0x00000003U,0x00000004U,0x00000005U,\n"
        "\t0x00000006U,0x00000007U,0x00000008U,0x00000009U,0x0000000aU,\n"
        "\t0x0000000bU,0x0000000cU,0x0000000dU,0x0000000eU,0x0000000fU,\n"
        "\t0x00000010U,0x00000011U,0x00000012U,0x00000013U,0x00000014U,\n"
        "\t0x00000015U,0x00000016U,0x00000017U,0x00000018U,0x00000019U,\n"
        "\t0x0000001aU,0x0000001bU,0x0000001cU,0x0000001dU,0x0000001eU,\n"
        "\t0x0000001fU,0x00000020U\n"
        "};\n\n";
    EXPECT_EQ(t, want);
}

TEST(SourcePieces, TableEndsAndOrder)
{
    const struct {
        int count;
        TableOrder order;
        const char* want;
    } cases[] = {
        // A count that is a multiple of 5 ends with a full line and no comma.
        {10, TableOrder::FORWARD,
         "static unsigned int K[10] =\n{\n"
         "\t0x00000001U,0x00000002U,0x00000003U,0x00000004U,0x00000005U,\n"
         "\t0x00000006U,0x00000007U,0x00000008U,0x00000009U,0x0000000aU\n"
         "};\n\n"},
        {6, TableOrder::REVERSED,
         "static unsigned int K[6] =\n{\n"
         "\t0x00000006U,0x00000005U,0x00000004U,0x00000003U,0x00000002U,\n"
         "\t0x00000001U\n"
         "};\n\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(table(c.count, c.order), c.want) << c.count;
    // The top bit is set and the digits are letters, so the sample pins unsigned lowercase output.
    // A single entry is both first and last, hence no comma.
    const std::uint32_t big[] = {0xDEADBEEFu};
    EXPECT_EQ(test::capture([&](std::FILE* f) { write_table(f, "P", big, 1, TableOrder::FORWARD); }),
              "static unsigned int P[1] =\n{\n\t0xdeadbeefU\n};\n\n");
}

TEST(SourcePieces, TreeExpressions)
{
    // Letters from entries 0.., leaves from entries 0.. in walk order; the last
    // entry's opcode never shows.
    const struct {
        std::vector<FuncNode> nodes;
        const char* want;
    } cases[] = {
        {{{OP_X, 1}, {OP_M, 0}, {OP_R, 0}}, "X(M(d,k),k)"},
        {{{OP_A, 0}, {OP_S, 1}, {OP_T, 1}, {OP_R, 0}}, "A(S(k,d),T(d,k))"},
        {{{OP_R, 1}, {OP_T, 0}, {OP_S, 0}, {OP_A, 1}, {OP_X, 0}}, "R(T(A(d,k),k),S(d,k))"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tree(c.nodes), c.want);
}

TEST(SourcePieces, EncryptForwardDecryptBackward)
{
    // Steps are target, source, op, with op 1 for XOR and op 0 for addition. D takes them last
    // first and turns the addition into a subtraction. Since both loops walk K upward, D undoes E
    // only when its table holds the round keys in reverse.
    const RoundStep steps[] = {{0, 1, 1}, {2, 0, 0}};
    const std::string head = "(unsigned int *d)\n{\n\tunsigned int i, x, *k;\n\tk = K;\n\tfor(i = 0; i < 4; i++)\n\t{\n";
    EXPECT_EQ(test::capture([&](std::FILE* f) { write_e(f, 4, 2, steps); }),
              "static void E" + head +
                  "\t\tx = d[1] ^ F(*k++, d[0]); d[1] = d[0]; d[0] = x;\n"
                  "\t\tx = d[0] + F(*k++, d[2]); d[0] = d[2]; d[2] = x;\n"
                  "\t}\n}\n\n");
    EXPECT_EQ(test::capture([&](std::FILE* f) { write_d(f, 4, 2, steps); }),
              "static void D" + head +
                  "\t\tx = d[2] - F(*k++, d[0]); d[2] = d[0]; d[0] = x;\n"
                  "\t\tx = d[0] ^ F(*k++, d[1]); d[0] = d[1]; d[1] = x;\n"
                  "\t}\n}\n\n");
}

TEST(SourcePieces, ByteSwapCoversTheBlock)
{
    // The swap's text is in the golden files; its loop runs over the words of
    // the block it is written for.
    for (const int words : {2, 7, 31}) {
        // Two words, an odd count and a larger one show that the bound follows the argument.
        const std::string bswap = test::capture([&](std::FILE* f) { write_bswap(f, words); });
        EXPECT_NE(bswap.find("\tfor(i = 0; i < " + std::to_string(words) + "; i++)\n"), std::string::npos)
            << words;
    }
}
