#include "codec_sources.h"

#include "source_pieces.h"

namespace {

// The locals of both mains, then the command line and the two files. The
// messages name the file that failed, not the program.
void write_main_head(std::FILE* out, int words, bool with_plain_block)
{
    std::fprintf(out, "\nint main(int argc, char **argv)\n{\n\tunsigned int d[2][%d]", words);
    if (with_plain_block)
        std::fprintf(out, ", p[%d]", words);
    std::fputs(";\n"
               "\tunsigned int filesize, i, b;\n"
               "\tFILE *infile, *outfile;\n"
               "\n"
               "\tif(argc < 3)\n"
               "\t\treturn printf(\"%s <infile> <outfile>\\n\", *argv);\n"
               "\tinfile = fopen(argv[1], \"rb\");\n"
               "\tif(infile == NULL)\n"
               "\t\treturn printf(\"Can not open %s\\n\", argv[1]);\n"
               "\toutfile = fopen(argv[2], \"wb+\");\n"
               "\tif(outfile == NULL)\n"
               "\t\treturn printf(\"Can not create %s\\n\", argv[2]);\n",
               out);
}

// The input's length is taken once, by seeking to its end.
void write_measure_input(std::FILE* out)
{
    std::fputs("\t(void)fseek(infile, 0L, SEEK_END);\n"
               "\tfilesize = (unsigned int)ftell(infile);\n"
               "\t(void)fseek(infile, 0L, SEEK_SET);\n",
               out);
}

void write_main_tail(std::FILE* out)
{
    std::fputs("\t(void)fclose(infile);\n"
               "\t(void)fclose(outfile);\n"
               "\treturn 0;\n"
               "}\n",
               out);
}

}  // namespace

void write_byte_order_guard(std::FILE* out)
{
    std::fputs("/* Some system headers define BIG_ENDIAN on every host; trust their byte order. */\n"
               "#if defined(BIG_ENDIAN) && defined(BYTE_ORDER) && defined(LITTLE_ENDIAN) && BYTE_ORDER == LITTLE_ENDIAN\n"
               "#undef BIG_ENDIAN\n"
               "#endif\n"
               "\n",
               out);
}

// d[0] keeps the plain header block, the chaining value of the first data
// block; b names the buffer with the newest stored block. The partial piece
// ends its block, after random words.
void write_encoder_main(std::FILE* out, int words)
{
    const int size = words * 4;
    std::fprintf(out,
                 "static void WriteBlock(FILE *outfile, unsigned int *d)\n{\n\t#ifdef BIG_ENDIAN\n"
                 "\t\tunsigned int t[%d];\n\t\tmemcpy(t, d, %d);\n\t\tBswap(t);\n"
                 "\t\t(void)fwrite(t, %d, 1, outfile);\n\t#else\n\t\t(void)fwrite(d, %d, 1, outfile);\n"
                 "\t#endif\n}\n",
                 words, size, size, size);
    write_main_head(out, words, false);
    std::fprintf(out,
                 "\tsrand((unsigned)time(NULL) ^ K[0]);\n"
                 "\tfor(i = 0; i < %d; i++)\n"
                 "\t\td[0][i] = (unsigned int)rand();\n",
                 words - 1);
    write_measure_input(out);
    std::fprintf(out,
                 "\td[0][%d] = filesize;\n"
                 "\tmemcpy(d[1], d[0], %d);\n"
                 "\tE(d[1]);\n"
                 "\tWriteBlock(outfile, d[1]);\n"
                 "\tb = 0;\n",
                 words - 1, size);
    std::fprintf(out,
                 "\tif(filesize %% %d != 0)\n"
                 "\t{\n"
                 "\t\tfor(i = 0; i < %d; i++)\n"
                 "\t\t\td[1][i] = (unsigned int)rand();\n"
                 "\t\ti = filesize %% %d;\n"
                 "\t\t(void)fread((unsigned char*)d[1] + %d - i, (size_t)i, 1, infile);\n"
                 "\t\tfilesize -= i;\n"
                 "\t\t#ifdef BIG_ENDIAN\n"
                 "\t\t\tBswap(d[1]);\n"
                 "\t\t#endif\n"
                 "\t\tfor(i = 0; i < %d; i++)\n"
                 "\t\t\td[1][i] ^= d[0][i];\n"
                 "\t\tb = 1;\n"
                 "\t\tE(d[1]);\n"
                 "\t\tWriteBlock(outfile, d[1]);\n"
                 "\t}\n",
                 size, words, size, size, words);
    std::fprintf(out,
                 "\twhile(filesize > 0)\n"
                 "\t{\n"
                 "\t\tb ^= 1;\n"
                 "\t\t(void)fread(d[b], %d, 1, infile);\n"
                 "\t\t#ifdef BIG_ENDIAN\n"
                 "\t\t\tBswap(d[b]);\n"
                 "\t\t#endif\n"
                 "\t\tfor(i = 0; i < %d; i++)\n"
                 "\t\t\td[b][i] ^= d[b ^ 1][i];\n"
                 "\t\tE(d[b]);\n"
                 "\t\tWriteBlock(outfile, d[b]);\n"
                 "\t\tfilesize -= %d;\n"
                 "\t}\n",
                 size, words, size);
    write_main_tail(out);
}

// The stored size must name exactly as many data blocks as the file holds:
// filesize - 2 * blocksize < size <= filesize - blocksize, with the lower
// bound tested only where it cannot wrap, so a one-block file needs size 0.
void write_decoder_main(std::FILE* out, int words)
{
    const int size = words * 4;
    const int last = words - 1;
    std::fprintf(out,
                 "static void ReadBlock(FILE *infile, /*@out@*/unsigned int *d)\n{\n"
                 "\t(void)fread(d, %d, 1, infile);\n\t#ifdef BIG_ENDIAN\n\t\tBswap(d);\n\t#endif\n}\n",
                 size);
    write_main_head(out, words, true);
    write_measure_input(out);
    std::fprintf(out,
                 "\tif(filesize < %d || filesize %% %d != 0)\n"
                 "\t\treturn puts(\"Decrypt error\");\n"
                 "\tReadBlock(infile, d[0]);\n"
                 "\tb = 0;\n"
                 "\tD(d[0]);\n"
                 "\tmemcpy(p, d[0], %d);\n"
                 "\tif(p[%d] > filesize - %d || (filesize >= %d && p[%d] <= filesize - %d))\n"
                 "\t\treturn puts(\"Decrypt error\");\n"
                 "\tfilesize = p[%d];\n",
                 size, size, size, last, size, 2 * size, last, 2 * size, last);
    std::fprintf(out,
                 "\tif(filesize %% %d != 0)\n"
                 "\t{\n"
                 "\t\tReadBlock(infile, d[1]);\n"
                 "\t\tb = 1;\n"
                 "\t\tmemcpy(p, d[1], %d);\n"
                 "\t\tD(p);\n"
                 "\t\tfor(i = 0; i < %d; i++)\n"
                 "\t\t\tp[i] ^= d[0][i];\n"
                 "\t\ti = filesize %% %d;\n"
                 "\t\t#ifdef BIG_ENDIAN\n"
                 "\t\t\tBswap(p);\n"
                 "\t\t#endif\n"
                 "\t\t(void)fwrite((unsigned char*)p + %d - i, (size_t)i, 1, outfile);\n"
                 "\t\tfilesize -= i;\n"
                 "\t}\n",
                 size, size, words, size, size);
    std::fprintf(out,
                 "\twhile(filesize > 0)\n"
                 "\t{\n"
                 "\t\tb ^= 1;\n"
                 "\t\tReadBlock(infile, d[b]);\n"
                 "\t\tmemcpy(p, d[b], %d);\n"
                 "\t\tD(p);\n"
                 "\t\tfor(i = 0; i < %d; i++)\n"
                 "\t\t\tp[i] ^= d[b ^ 1][i];\n"
                 "\t\t#ifdef BIG_ENDIAN\n"
                 "\t\t\tBswap(p);\n"
                 "\t\t#endif\n"
                 "\t\t(void)fwrite(p, %d, 1, outfile);\n"
                 "\t\tfilesize -= %d;\n"
                 "\t}\n",
                 size, words, size, size);
    write_main_tail(out);
}

void write_encoder_file(std::FILE* out, const CipherDesc& desc)
{
    write_includes(out, Includes::WITH_TIME);
    write_byte_order_guard(out);
    write_table(out, "P", desc.P, 32, TableOrder::FORWARD);
    write_table(out, "K", desc.K, desc.passes * desc.steps, TableOrder::FORWARD);
    write_f(out, desc.node_list, desc.funcsize);
    write_e(out, desc.passes, desc.steps, desc.step_list);
    write_bswap(out, desc.words);
    write_encoder_main(out, desc.words);
}

// The decoder's K is reversed: D runs the steps backwards and takes its keys
// in the order it meets them.
void write_decoder_file(std::FILE* out, const CipherDesc& desc)
{
    write_includes(out, Includes::SHORT);
    write_byte_order_guard(out);
    write_table(out, "P", desc.P, 32, TableOrder::FORWARD);
    write_table(out, "K", desc.K, desc.passes * desc.steps, TableOrder::REVERSED);
    write_f(out, desc.node_list, desc.funcsize);
    write_d(out, desc.passes, desc.steps, desc.step_list);
    write_bswap(out, desc.words);
    write_decoder_main(out, desc.words);
}
