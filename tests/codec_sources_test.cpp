// The emitted encoder and decoder as text: whole files against committed
// golden files (rewritten by a run with CIPHER_UPDATE_GOLDEN=1, see
// tests/support/golden.h), and what a golden file does not show: the option
// rows and the sizes of other blocks.
#include <gtest/gtest.h>

#include "gen/codec_sources.h"
#include "gen/option_table.h"
#include "gen/source_pieces.h"
#include "tests/support/golden.h"
#include "tests/support/test_support.h"

namespace {

// Small keys kept as fixtures: the empty key (K of 220 words, a multiple of
// 5), a two-word block, and an eight-pass cipher with a five-leaf tree.
const char* const GOLDEN_KEYS[] = {"empty", "letter_U", "digit_7"};

}  // namespace

TEST(CodecSources, GoldenFiles)
{
    for (const char* name : GOLDEN_KEYS) {
        SCOPED_TRACE(name);
        test::TempDir dir;
        const std::string key = std::string(FIXTURE_DIR) + "/" + name + ".key";
        const test::RunResult r = test::run(CIPHER_GEN, {key, "-e", dir.file("enc.c"), "-d", dir.file("dec.c")});
        ASSERT_EQ(r.status, 0) << r.out;
        for (const char* part : {"enc.c", "dec.c"}) {
            const std::string made = test::read_text(dir.file(part));
            EXPECT_EQ(made, test::golden(std::string(name) + "." + part, made)) << part;
        }
    }
}

TEST(CodecSources, OptionRows)
{
    EXPECT_EQ(find_output_writer('e'), &write_encoder_file);
    EXPECT_EQ(find_output_writer('E'), &write_encoder_file);
    EXPECT_EQ(find_output_writer('d'), &write_decoder_file);
    EXPECT_EQ(find_output_writer('D'), &write_decoder_file);
}

TEST(CodecSources, SizesFollowTheBlock)
{
    // Every size in the mains is a decimal constant of words, words - 1,
    // 2 * words - 1 (the random words), blocksize or twice the blocksize; 31
    // words give a 124-byte block.
    const std::string enc = test::capture([](std::FILE* f) { write_encoder_main(f, 31); });
    for (const char* line : {"\t\tunsigned int t[31];\n", "\t\tmemcpy(t, d, 124);\n",
                             "\t\t(void)fwrite(t, 124, 1, outfile);\n", "\t\t(void)fwrite(d, 124, 1, outfile);\n",
                             "\tunsigned int d[2][31], r[61];\n", "\tfor(i = 0; i < 30; i++)\n\t\td[0][i] = r[i];\n",
                             "\t\tfor(i = 0; i < 31; i++)\n\t\t\td[1][i] = r[i + 30];\n",
                             "\t\ti = (unsigned int)fread(r, sizeof(unsigned int), 61, source);\n", "\tif(i != 61)\n",
                             "\t\tfor(i = 0; i < 61; i++)\n\t\t\tr[i] = (unsigned int)rand();\n",
                             "\td[0][30] = filesize;\n", "\tif(filesize % 124 != 0)\n",
                             "\t\tif(fread((unsigned char*)d[1] + 124 - i, (size_t)i, 1, infile) != 1)\n",
                             "\t\tif(fread(d[b], 124, 1, infile) != 1)\n", "\t\tfilesize -= 124;\n"})
        EXPECT_NE(enc.find(line), std::string::npos) << line;
    const std::string dec = test::capture([](std::FILE* f) { write_decoder_main(f, 31); });
    for (const char* line : {"\t(void)fread(d, 124, 1, infile);\n", "\tunsigned int d[2][31], p[31];\n",
                             "\tif(length < 124L || length % 124L != 0L)\n",
                             "\tif((unsigned long)p[30] > (unsigned long)length - 124UL ||\n"
                             "\t   (length >= 248L && (unsigned long)p[30] <= (unsigned long)length - 248UL))\n",
                             "\tfilesize = p[30];\n",
                             "\t\tif(fwrite((unsigned char*)p + 124 - i, (size_t)i, 1, outfile) != 1)\n",
                             "\t\tif(fwrite(p, 124, 1, outfile) != 1)\n"})
        EXPECT_NE(dec.find(line), std::string::npos) << line;
}
