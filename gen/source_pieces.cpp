/*
 * Prints a cipher description as C text through printf templates, with the step list unrolled into
 * one line per step. The pieces rely on each other by name in the emitted program: F may read the
 * table P through T, and E and D read K, so a caller has to write those tables ahead of them.
 */
#include "source_pieces.h"

#include "core/block_transform.h"

namespace {

// Every step takes the next entry of K, and k is not reset between passes, so K must hold passes *
// steps entries: 3 passes of 8 steps use 24.
constexpr const char* BLOCK_FUNCTION_HEAD =
    "static void %c(unsigned int *d)\n{\n\tunsigned int i, x, *k;\n\tk = K;\n\tfor(i = 0; i < %d; i++)\n\t{\n";
constexpr const char* STEP_LINE = "\t\tx = d[%d] %c F(*k++, d[%d]); d[%d] = d[%d]; d[%d] = x;\n";
constexpr const char* BLOCK_FUNCTION_TAIL = "\t}\n}\n\n";

// The tree in array order: inner node i has the children 2i + 1 and 2i + 2;
// leaves take the selectors of entries 0, 1, 2 ... in the order the walk
// meets them.
void write_tree(std::FILE* out, const FuncNode* node_list, int inner, int pos, int& leaf_counter)
{
    // With two inner nodes, node 1 has the leaves 3 and 4, which the walk meets before leaf 2. The
    // selectors of entries 0 and 1 therefore land inside node 1's operator and that of entry 2
    // beside it. The counter is passed by reference so that both subtrees share it.
    if (pos >= inner) {
        std::fputc(node_list[leaf_counter++].leaf ? 'd' : 'k', out);
        return;
    }
    // The letter printed here must be the name of a macro that operator_macro defines.
    std::fprintf(out, "%c(", OPERATOR_LETTERS[node_list[pos].opcode]);
    write_tree(out, node_list, inner, 2 * pos + 1, leaf_counter);
    std::fputc(',', out);
    write_tree(out, node_list, inner, 2 * pos + 2, leaf_counter);
    std::fputc(')', out);
}

// The C macro of each operator, in the order of the operators; T's brings
// the count b5 that R takes too.
const char* operator_macro(Opcode op)
{
    switch (op) {
    case OP_X: return "#define X(a, b)  ((a) ^ (b))\n";
    case OP_M: return "#define M(a, b)  ((a) * (b) + 1)\n";
    case OP_A: return "#define A(a, b)  ((a) + (b))\n";
    case OP_S: return "#define S(a, b)  ((a) - (b))\n";
    case OP_T:
        return "#define b5(_)    (unsigned int)((_) & 31)\n"
               "#define T(a, b)  ((a) ^ P[b5(b)])\n";
    case OP_R: return "#define R(a, b)  (((a) << b5(b)) | ((a) >> (unsigned)(31 - b5(b))))\n";
    }
    return "";
}

}  // namespace

// The encoder's random words: on Windows stdlib.h declares rand_s only
// when _CRT_RAND_S comes first; time.h seeds the fallback generator.
void write_includes(std::FILE* out, Includes which)
{
    switch (which) {
    case Includes::SHORT:
        std::fputs("#include<stdio.h>\n#include<stdlib.h>\n#include<string.h>\n\n", out);
        return;
    case Includes::WITH_RANDOM_SOURCES:
        std::fputs("#ifdef _WIN32\n#define _CRT_RAND_S\n#endif\n"
                   "#include<stdio.h>\n#include<stdlib.h>\n#include<string.h>\n#include<time.h>\n\n",
                   out);
        return;
    }
}

void write_table(std::FILE* out, const char* name, const std::uint32_t* values, int count, TableOrder order)
{
    std::fprintf(out, "static unsigned int %s[%d] =\n{\n", name, count);
    for (int i = 0; i < count; ++i) {
        if (i % 5 == 0)
            std::fputc('\t', out);
        std::fprintf(out, "0x%08xU", order == TableOrder::REVERSED ? values[count - 1 - i] : values[i]);
        if (i + 1 < count)
            std::fputc(',', out);
        if ((i + 1) % 5 == 0)
            std::fputc('\n', out);
    }
    // Seven values fill a row of five and a row of two, which is ended here; with ten, the loop
    // has already ended the last row.
    if (count % 5 != 0)
        std::fputc('\n', out);
    std::fputs("};\n\n", out);
}

void write_f(std::FILE* out, const FuncNode* node_list, int funcsize)
{
    for (int op = 0; op < OPERATOR_COUNT; ++op)
        std::fputs(operator_macro(static_cast<Opcode>(op)), out);
    std::fputs("static unsigned int F(unsigned int k, unsigned int d)\n"
               "{\n"
               "\treturn k^",
               out);
    int leaf_counter = 0;
    // A binary tree with funcsize leaves has funcsize - 1 inner nodes. With funcsize 1 the root is
    // itself a leaf, and F returns k^ and one selector.
    write_tree(out, node_list, funcsize - 1, 0, leaf_counter);
    std::fputs(";\n}\n\n", out);
}

void write_e(std::FILE* out, int passes, int steps, const RoundStep* step_list)
{
    std::fprintf(out, BLOCK_FUNCTION_HEAD, 'E', passes);
    for (int i = 0; i < steps; ++i) {
        const RoundStep& st = step_list[i];
        std::fprintf(out, STEP_LINE, st.source, st.op ? '^' : '+', st.target, st.source, st.target, st.target);
    }
    std::fputs(BLOCK_FUNCTION_TAIL, out);
}

// Undoes E by taking the steps backwards, with source and target exchanged and '-' in place of
// '+'; xor is its own inverse. For source 0 and target 1, E leaves the old d[1] in d[0], so D can
// compute the same F from d[0] and take it off d[1]. This needs K in reverse order, as k still
// counts upwards.
void write_d(std::FILE* out, int passes, int steps, const RoundStep* step_list)
{
    std::fprintf(out, BLOCK_FUNCTION_HEAD, 'D', passes);
    for (int i = steps - 1; i >= 0; --i) {
        const RoundStep& st = step_list[i];
        std::fprintf(out, STEP_LINE, st.target, st.op ? '^' : '-', st.source, st.target, st.source, st.source);
    }
    std::fputs(BLOCK_FUNCTION_TAIL, out);
}

void write_bswap(std::FILE* out, int words)
{
    // Turns 0x11223344 into 0x44332211 in each word. The function exists only under BIG_ENDIAN, so
    // calls to it need the same condition.
    std::fprintf(out,
                 "#ifdef BIG_ENDIAN\n"
                 "static void Bswap(unsigned int *d)\n"
                 "{\n"
                 "\tint i;\n"
                 "\tfor(i = 0; i < %d; i++)\n"
                 "\t{\n"
                 "\t\t*d = ((*d >> 24) & 0x000000ff)\n"
                 "\t\t   | ((*d >>  8) & 0x0000ff00)\n"
                 "\t\t   | ((*d <<  8) & 0x00ff0000)\n"
                 "\t\t   | ((*d << 24) & 0xff000000);\n"
                 "\t\td++;\n"
                 "\t}\n"
                 "}\n"
                 "#endif\n",
                 words);
}
