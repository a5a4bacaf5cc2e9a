#include "codec_sources.h"

#include "source_pieces.h"

namespace {

// The locals of both mains (beside the two chain blocks, the encoder's random
// words or the decoder's plain block), the command line, the input and its
// length. The messages name the file that failed, not the program. Only an input whose
// length can be told is read: a pipe fails to seek, and a folder fails to
// read at the end that its seek reports. Where long has 32 bits, ftell may
// give a larger file's length wrapped; the byte after it must be the end.
void write_main_head(std::FILE* out, int words, const char* more_block, int more_words)
{
    std::fprintf(out, "\nint main(int argc, char **argv)\n{\n\tunsigned int d[2][%d]", words);
    std::fprintf(out, ", %s[%d]", more_block, more_words);
    std::fputs(";\n"
               "\tunsigned int filesize, i, b;\n"
               "\tlong length;\n"
               "\tFILE *infile, *outfile;\n"
               "#ifdef HAVE_STAT\n"
               "\tstruct stat instat, outstat;\n"
               "#endif\n"
               "\n"
               "\tif(argc < 3)\n"
               "\t\treturn printf(\"%s <infile> <outfile>\\n\", *argv);\n"
               "\tinfile = fopen(argv[1], \"rb\");\n"
               "\tif(infile == NULL)\n"
               "\t\treturn printf(\"Can not open %s\\n\", argv[1]);\n"
               "\tlength = -1L;\n"
               "\tif(fseek(infile, 0L, SEEK_END) == 0)\n"
               "\t\tlength = ftell(infile);\n"
               "\tif(length < 0L || fseek(infile, length, SEEK_SET) != 0 || getc(infile) != EOF || ferror(infile) ||\n"
               "\t   fseek(infile, 0L, SEEK_SET) != 0)\n"
               "\t\tgoto read_error;\n",
               out);
}

// Writing to the input would empty it before it is read: on POSIX hosts the
// names are compared by device and inode, elsewhere as they are spelt. The
// output is created only after every check on the input has passed.
void write_create_output(std::FILE* out)
{
    std::fputs("#ifdef HAVE_STAT\n"
               "\tif(stat(argv[1], &instat) == 0 && stat(argv[2], &outstat) == 0 &&\n"
               "\t   outstat.st_dev == instat.st_dev && outstat.st_ino == instat.st_ino)\n"
               "#else\n"
               "\tif(strcmp(argv[1], argv[2]) == 0)\n"
               "#endif\n"
               "\t{\n"
               "\t\t(void)printf(\"Can not create %s: same file as %s\\n\", argv[2], argv[1]);\n"
               "\t\treturn 1;\n"
               "\t}\n"
               "\toutfile = fopen(argv[2], \"wb+\");\n"
               "\tif(outfile == NULL)\n"
               "\t\treturn printf(\"Can not create %s\\n\", argv[2]);\n",
               out);
}

// A write error is sticky in the stream, and closing flushes what is left.
// Every failure after the checks ends with status 1.
void write_main_tail(std::FILE* out, bool with_decrypt_error)
{
    std::fputs("\t(void)fclose(infile);\n"
               "\tif(ferror(outfile) || fclose(outfile) != 0)\n"
               "\t\tgoto write_error;\n"
               "\treturn 0;\n",
               out);
    if (with_decrypt_error)
        std::fputs("decrypt_error:\n"
                   "\t(void)puts(\"Decrypt error\");\n"
                   "\treturn 1;\n",
                   out);
    std::fputs("read_error:\n"
               "\t(void)printf(\"Can not read %s\\n\", argv[1]);\n"
               "\treturn 1;\n"
               "write_error:\n"
               "\t(void)printf(\"Can not write %s\\n\", argv[2]);\n"
               "\treturn 1;\n"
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

void write_file_id_block(std::FILE* out)
{
    std::fputs("/* POSIX hosts tell by device and inode whether two names are one file. */\n"
               "#if defined(__unix__) || defined(__unix) || (defined(__APPLE__) && defined(__MACH__))\n"
               "#include<sys/stat.h>\n"
               "#define HAVE_STAT\n"
               "#endif\n"
               "\n",
               out);
}

// The random words of one run, the header's and then the partial block's:
// on Windows from rand_s where the C library has it (Visual C++ from 2005,
// mingw-w64), elsewhere in one read of /dev/urandom. Where neither gives
// them the C library's generator does, seeded with the time, in the order
// in which the header and the partial block use them. On Windows
// "/dev/urandom" would be a file that anyone may put on the drive, so it is
// never tried there.
void write_random_words(std::FILE* out, int words)
{
    const int count = 2 * words - 1;
    std::fprintf(out,
                 "\nstatic void RandomWords(unsigned int *r)\n"
                 "{\n"
                 "\tunsigned int i = 0;\n"
                 "#if defined(_WIN32) && ((defined(_MSC_VER) && _MSC_VER >= 1400) || defined(__MINGW64_VERSION_MAJOR))\n"
                 "\twhile(i < %d && rand_s(&r[i]) == 0)\n"
                 "\t\ti++;\n"
                 "#elif !defined(_WIN32)\n"
                 "\tFILE *source;\n"
                 "\n"
                 "\tsource = fopen(\"/dev/urandom\", \"rb\");\n"
                 "\tif(source != NULL)\n"
                 "\t{\n"
                 "\t\ti = (unsigned int)fread(r, sizeof(unsigned int), %d, source);\n"
                 "\t\t(void)fclose(source);\n"
                 "\t}\n"
                 "#endif\n"
                 "\tif(i != %d)\n"
                 "\t{\n"
                 "\t\tsrand((unsigned)time(NULL) ^ K[0]);\n"
                 "\t\tfor(i = 0; i < %d; i++)\n"
                 "\t\t\tr[i] = (unsigned int)rand();\n"
                 "\t}\n"
                 "}\n",
                 count, count, count, count);
}

// d[0] keeps the plain header block, the chaining value of the first data
// block; b names the buffer with the newest stored block. The partial piece
// ends its block, after random words. The length must fit the 32-bit size
// word; it is shifted in two steps because long may have only 32 bits. Every
// read is checked, so an input that ends early stops the run at once.
void write_encoder_main(std::FILE* out, int words)
{
    const int size = words * 4;
    std::fprintf(out,
                 "static void WriteBlock(FILE *outfile, unsigned int *d)\n{\n\t#ifdef BIG_ENDIAN\n"
                 "\t\tunsigned int t[%d];\n\t\tmemcpy(t, d, %d);\n\t\tBswap(t);\n"
                 "\t\t(void)fwrite(t, %d, 1, outfile);\n\t#else\n\t\t(void)fwrite(d, %d, 1, outfile);\n"
                 "\t#endif\n}\n",
                 words, size, size, size);
    write_random_words(out, words);
    write_main_head(out, words, "r", 2 * words - 1);
    std::fputs("\tif((unsigned long)length >> 16 >> 16 != 0UL)\n"
               "\t{\n"
               "\t\t(void)printf(\"Can not encrypt %s: larger than 4294967295 bytes\\n\", argv[1]);\n"
               "\t\treturn 1;\n"
               "\t}\n",
               out);
    write_create_output(out);
    std::fprintf(out,
                 "\tRandomWords(r);\n"
                 "\tfor(i = 0; i < %d; i++)\n"
                 "\t\td[0][i] = r[i];\n"
                 "\tfilesize = (unsigned int)length;\n"
                 "\td[0][%d] = filesize;\n"
                 "\tmemcpy(d[1], d[0], %d);\n"
                 "\tE(d[1]);\n"
                 "\tWriteBlock(outfile, d[1]);\n"
                 "\tb = 0;\n",
                 words - 1, words - 1, size);
    std::fprintf(out,
                 "\tif(filesize %% %d != 0)\n"
                 "\t{\n"
                 "\t\tfor(i = 0; i < %d; i++)\n"
                 "\t\t\td[1][i] = r[i + %d];\n"
                 "\t\ti = filesize %% %d;\n"
                 "\t\tif(fread((unsigned char*)d[1] + %d - i, (size_t)i, 1, infile) != 1)\n"
                 "\t\t\tgoto read_error;\n"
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
                 size, words, words - 1, size, size, words);
    std::fprintf(out,
                 "\twhile(filesize > 0)\n"
                 "\t{\n"
                 "\t\tb ^= 1;\n"
                 "\t\tif(fread(d[b], %d, 1, infile) != 1)\n"
                 "\t\t\tgoto read_error;\n"
                 "\t\t#ifdef BIG_ENDIAN\n"
                 "\t\t\tBswap(d[b]);\n"
                 "\t\t#endif\n"
                 "\t\tfor(i = 0; i < %d; i++)\n"
                 "\t\t\td[b][i] ^= d[b ^ 1][i];\n"
                 "\t\tE(d[b]);\n"
                 "\t\tWriteBlock(outfile, d[b]);\n"
                 "\t\tif(ferror(outfile))\n"
                 "\t\t\tgoto write_error;\n"
                 "\t\tfilesize -= %d;\n"
                 "\t}\n",
                 size, words, size);
    write_main_tail(out, false);
}

// The whole file is checked before the output is created: its length must be
// a whole number of blocks, at least one, and the stored size must name
// exactly as many data blocks as the file holds: length - 2 * blocksize <
// size <= length - blocksize, in unsigned long, which holds both exactly, with
// the lower bound tested only where it cannot wrap, so a one-block file needs
// size 0. ReadBlock reports nothing: the stream's flags tell a short read.
void write_decoder_main(std::FILE* out, int words)
{
    const int size = words * 4;
    const int last = words - 1;
    std::fprintf(out,
                 "static void ReadBlock(FILE *infile, /*@out@*/unsigned int *d)\n{\n"
                 "\t(void)fread(d, %d, 1, infile);\n\t#ifdef BIG_ENDIAN\n\t\tBswap(d);\n\t#endif\n}\n",
                 size);
    write_main_head(out, words, "p", words);
    std::fprintf(out,
                 "\tif(length < %dL || length %% %dL != 0L)\n"
                 "\t\tgoto decrypt_error;\n"
                 "\tReadBlock(infile, d[0]);\n"
                 "\tif(feof(infile) || ferror(infile))\n"
                 "\t\tgoto read_error;\n"
                 "\tb = 0;\n"
                 "\tD(d[0]);\n"
                 "\tmemcpy(p, d[0], %d);\n"
                 "\tif((unsigned long)p[%d] > (unsigned long)length - %dUL ||\n"
                 "\t   (length >= %dL && (unsigned long)p[%d] <= (unsigned long)length - %dUL))\n"
                 "\t\tgoto decrypt_error;\n"
                 "\tfilesize = p[%d];\n",
                 size, size, size, last, size, 2 * size, last, 2 * size, last);
    write_create_output(out);
    std::fprintf(out,
                 "\tif(filesize %% %d != 0)\n"
                 "\t{\n"
                 "\t\tReadBlock(infile, d[1]);\n"
                 "\t\tif(feof(infile) || ferror(infile))\n"
                 "\t\t\tgoto read_error;\n"
                 "\t\tb = 1;\n"
                 "\t\tmemcpy(p, d[1], %d);\n"
                 "\t\tD(p);\n"
                 "\t\tfor(i = 0; i < %d; i++)\n"
                 "\t\t\tp[i] ^= d[0][i];\n"
                 "\t\ti = filesize %% %d;\n"
                 "\t\t#ifdef BIG_ENDIAN\n"
                 "\t\t\tBswap(p);\n"
                 "\t\t#endif\n"
                 "\t\tif(fwrite((unsigned char*)p + %d - i, (size_t)i, 1, outfile) != 1)\n"
                 "\t\t\tgoto write_error;\n"
                 "\t\tfilesize -= i;\n"
                 "\t}\n",
                 size, size, words, size, size);
    std::fprintf(out,
                 "\twhile(filesize > 0)\n"
                 "\t{\n"
                 "\t\tb ^= 1;\n"
                 "\t\tReadBlock(infile, d[b]);\n"
                 "\t\tif(feof(infile) || ferror(infile))\n"
                 "\t\t\tgoto read_error;\n"
                 "\t\tmemcpy(p, d[b], %d);\n"
                 "\t\tD(p);\n"
                 "\t\tfor(i = 0; i < %d; i++)\n"
                 "\t\t\tp[i] ^= d[b ^ 1][i];\n"
                 "\t\t#ifdef BIG_ENDIAN\n"
                 "\t\t\tBswap(p);\n"
                 "\t\t#endif\n"
                 "\t\tif(fwrite(p, %d, 1, outfile) != 1)\n"
                 "\t\t\tgoto write_error;\n"
                 "\t\tfilesize -= %d;\n"
                 "\t}\n",
                 size, words, size, size);
    write_main_tail(out, true);
}

void write_encoder_file(std::FILE* out, const CipherDesc& desc)
{
    write_includes(out, Includes::WITH_RANDOM_SOURCES);
    write_byte_order_guard(out);
    write_file_id_block(out);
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
    write_file_id_block(out);
    write_table(out, "P", desc.P, 32, TableOrder::FORWARD);
    write_table(out, "K", desc.K, desc.passes * desc.steps, TableOrder::REVERSED);
    write_f(out, desc.node_list, desc.funcsize);
    write_d(out, desc.passes, desc.steps, desc.step_list);
    write_bswap(out, desc.words);
    write_decoder_main(out, desc.words);
}
