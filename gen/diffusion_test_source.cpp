/*
 * Emits, as C text, a multithreaded avalanche test for one cipher. The pieces go out in dependency
 * order, since each emitted function uses macros, tables and functions that must already stand
 * above it. In the emitted program main starts the workers, sleeps, clears the run flag they
 * share, joins them and only then adds their separate counters together. Pieces that depend on the
 * block size are printf formats filled from the word count; the others are copied as they stand.
 */
#include "diffusion_test_source.h"

#include "source_pieces.h"

namespace {

// The stop flag that run points to is written by main while the workers run;
// volatile makes every worker load it anew before each batch.
constexpr const char* TEST_HEADER =
    "#ifdef _WIN32\n"
    "\t#include<windows.h>\n"
    "\t#include<math.h>\n"
    "\t#include<stdio.h>\n"
    "\t#include<stdlib.h>\n"
    "\t#include<string.h>\n"
    "\t#include<time.h>\n"
    "\ttypedef HANDLE Thread;\n"
    "#else\n"
    "\t#include<math.h>\n"
    "\t#include<stdio.h>\n"
    "\t#include<stdlib.h>\n"
    "\t#include<string.h>\n"
    "\t#include<time.h>\n"
    "\t#include<unistd.h>\n"
    "\t#include<pthread.h>\n"
    "\ttypedef pthread_t Thread;\n"
    "#endif\n"
    "\n"
    "#ifdef USE32\n"
    "\t#define COUNTER_FORMAT \"%u\"\n"
    "\ttypedef unsigned int Counter;\n"
    "#elif defined(_WIN32)\n"
    "\t#define COUNTER_FORMAT \"%I64u\"\n"
    "\ttypedef unsigned long long int Counter;\n"
    "#else\n"
    "\t#define COUNTER_FORMAT \"%llu\"\n"
    "\ttypedef unsigned long long int Counter;\n"
    "#endif\n"
    "\n"
    "typedef struct\n"
    "{\n"
    "\tCounter total, change;\n"
    "\tunsigned int freq[256], seed;\n"
    "\tvolatile unsigned int *run;\n"
    "\tThread handle;\n"
    "} ThreadArg;\n"
    "\n";

// Each line adds neighbouring fields and doubles their width, from 1 bit up to 32, so no sum
// overflows its field. For x = 0xb the first line gives 0x6 (pairs holding 1 and 2), the second
// gives 0x3, and the later lines leave that count of 3 unchanged.
constexpr const char* BIT_COUNT =
    "static unsigned int BitCount(unsigned int x)\n"
    "{\n"
    "\tx = (x & 0x55555555) + ((x & 0xaaaaaaaa) >> 1);\n"
    "\tx = (x & 0x33333333) + ((x & 0xcccccccc) >> 2);\n"
    "\tx = (x & 0x0f0f0f0f) + ((x & 0xf0f0f0f0) >> 4);\n"
    "\tx = (x & 0x00ff00ff) + ((x & 0xff00ff00) >> 8);\n"
    "\treturn (x & 0x0000ffff) + ((x & 0xffff0000) >> 16);\n"
    "}\n"
    "\n";

// Format: the block's word count.
constexpr const char* COUNT_DIFF =
    "static unsigned int CountDiff(unsigned int *a, unsigned int *b)\n"
    "{\n"
    "\tunsigned int x, i;\n"
    "\tfor(i = x = 0; i < %d; i++)\n"
    "\t\tx += BitCount(*(a++) ^ *(b++));\n"
    "\treturn x;\n"
    "}\n";

// CountDiff's text ends without an empty line, so this one starts with it.
// The multiplier differs on purpose from the one that seeds the key stream.
constexpr const char* INIT_RAND =
    "\n"
    "static void InitRand(unsigned int *table, unsigned int seed)\n"
    "{\n"
    "\tstatic const unsigned int seed0[55] =\n"
    "\t{\n"
    "\t\t638654041, 840938957, 247109229, 706142314, 574568260,\n"
    "\t\t43538436, 31823159, 943111653, 98992983, 246452515,\n"
    "\t\t49176130, 83176385, 576525154, 165283145, 883789603,\n"
    "\t\t331366399, 531877561, 520256688, 594294369, 140664245,\n"
    "\t\t208392782, 543610271, 118817477, 131490484, 964384379,\n"
    "\t\t389507777, 820054170, 159249799, 471210108, 617881750,\n"
    "\t\t175418699, 452590747, 955334421, 157299270, 254638233,\n"
    "\t\t885825354, 151752958, 463863215, 767988703, 1013449992,\n"
    "\t\t224291334, 542420180, 394351561, 470447017, 373907184,\n"
    "\t\t39267534, 6521524, 628692499, 80670390, 570888144,\n"
    "\t\t278400422, 59311929, 1016314303, 67228085, 166948449\n"
    "\t};\n"
    "\tint i;\n"
    "\tmemcpy(table, seed0, sizeof(seed0));\n"
    "\tfor(i = 0; i < 55; i++)\n"
    "\t{\n"
    "\t\tseed = seed * 22695447 + 1;\n"
    "\t\ttable[i] ^= seed;\n"
    "\t}\n"
    "}\n"
    "\n";

// Format, filled by write_test_main: the word count four times, then in
// order blocksize, the word count, blocksize, the bits of a block, blocksize.
constexpr const char* PROCESS_THREAD =
    "#ifdef _WIN32\n"
    "static DWORD WINAPI ProcessThread(ThreadArg *a)\n"
    "#else\n"
    "static unsigned int ProcessThread(ThreadArg *a)\n"
    "#endif\n"
    "{\n"
    "\tunsigned int rand_seed[55], rand_idx;\n"
    "\tunsigned int in[%d], out0[%d], out[%d], i, j, x;\n"
    "\tunsigned char *b;\n"
    "\n"
    "\tInitRand(rand_seed, a->seed);\n"
    "\trand_idx = a->seed %% 55;\n"
    "\twhile(*a->run)\n"
    "\t{\n"
    "\t\tfor(i = 0; i < %d; i++)\n"
    "\t\t{\n"
    "\t\t\trand_idx = (rand_idx + 1) %% 55;\n"
    "\t\t\trand_seed[rand_idx] += rand_seed[(rand_idx + 24) %% 55];\n"
    "\t\t\tin[i] = rand_seed[rand_idx];\n"
    "\t\t}\n"
    "\t\tmemcpy(out0, in, %d);\n"
    "\t\tE(out0);\n"
    "\t\tfor(i = 0; i < %d; i++)\n"
    "\t\t{\n"
    "\t\t\tfor(j = 0; j < 32; j++)\n"
    "\t\t\t{\n"
    "\t\t\t\tin[i] ^= 1U << j;\n"
    "\t\t\t\tmemcpy(out, in, %d);\n"
    "\t\t\t\tE(out);\n"
    "\t\t\t\ta->total += %d;\n"
    "\t\t\t\ta->change += CountDiff(out0, out);\n"
    "\t\t\t\tb = (unsigned char *)out;\n"
    "\t\t\t\tfor(x = 0; x < %d; x++)\n"
    "\t\t\t\t\ta->freq[b[x]]++;\n"
    "\t\t\t\tin[i] ^= 1U << j;\n"
    "\t\t\t}\n"
    "\t\t}\n"
    "\t}\n"
    "\treturn 0;\n"
    "}\n"
    "\n";

// The byte counts' sum and each share of it are doubles: the counts of all
// workers together pass 2^32 within seconds, and a wrapped sum would spoil
// the entropy. Each count alone stays an unsigned int.
constexpr const char* TEST_MAIN =
    "int main(int argc, char **argv)\n"
    "{\n"
    "\tThreadArg *a;\n"
    "\tunsigned int i, c, t;\n"
    "\tvolatile unsigned int run;\n"
    "\tdouble x, e, p;\n"
    "\n"
    "\tif(argc < 3)\n"
    "\t\treturn printf(\"%s <thread count> <time>\\n\", *argv);\n"
    "\tc = (unsigned int)atoi(argv[1]);\n"
    "\tif(c < 1)\n"
    "\t\treturn printf(\"Invalid number of threads: %s\\n\", argv[1]);\n"
    "\tt = (unsigned int)atoi(argv[2]);\n"
    "\tif(t < 1)\n"
    "\t\treturn printf(\"Invalid time: %s\\n\", argv[2]);\n"
    "\ta = (ThreadArg *)calloc(c, sizeof(ThreadArg));\n"
    "\tif(a == NULL)\n"
    "\t\treturn puts(\"Out of memory\");\n"
    "\trun = 1;\n"
    "\tsrand((unsigned)time(NULL));\n"
    "\tfor(i = 0; i < c; i++)\n"
    "\t{\n"
    "\t\ta[i].seed = (unsigned int)rand();\n"
    "\t\ta[i].run = &run;\n"
    "#ifdef _WIN32\n"
    "\t\ta[i].handle = CreateThread(NULL, 0, (LPTHREAD_START_ROUTINE)ProcessThread, (void *)&a[i], 0, NULL);\n"
    "\t\tif(a[i].handle == NULL)\n"
    "#else\n"
    "\t\tif(pthread_create(&a[i].handle, NULL, (void *(*)(void *))ProcessThread, (void *)&a[i]) != 0)\n"
    "#endif\n"
    "\t\t\treturn printf(\"Error creating thread %d\\n\", (int)i);\n"
    "\t}\n"
    "#ifdef _WIN32\n"
    "\tSleep(t * 1000);\n"
    "#else\n"
    "\tsleep(t);\n"
    "#endif\n"
    "\trun = 0;\n"
    "\tfor(i = 0; i < c; i++)\n"
    "\t{\n"
    "#ifdef _WIN32\n"
    "\t\tWaitForSingleObject(a[i].handle, INFINITE);\n"
    "\t\tCloseHandle(a[i].handle);\n"
    "#else\n"
    "\t\tpthread_join(a[i].handle, NULL);\n"
    "#endif\n"
    "\t}\n"
    "\tfor(i = 1; i < c; i++)\n"
    "\t{\n"
    "\t\ta->change += a[i].change;\n"
    "\t\ta->total += a[i].total;\n"
    "\t\tfor(t = 0; t < 256; t++)\n"
    "\t\t\ta->freq[t] += a[i].freq[t];\n"
    "\t}\n"
    "\tif(a->total == 0)\n"
    "\t\treturn puts(\"Error?!\");\n"
    "\tx = 0.0;\n"
    "\tfor(i = 0; i < 256; i++)\n"
    "\t\tx += a->freq[i];\n"
    "\te = 0.0;\n"
    "\tfor(i = 0; i < 256; i++)\n"
    "\t{\n"
    "\t\tif(a->freq[i] > 0)\n"
    "\t\t{\n"
    "\t\t\tp = a->freq[i] / x;\n"
    "\t\t\te -= p * log(p) / log(2.0);\n"
    "\t\t}\n"
    "\t}\n"
    "\tp = (double)a->change / (double)a->total;\n"
    "\tprintf(\"Bits processed: \" COUNTER_FORMAT \" (%.3fMbit/s)\\n\"\n"
    "\t       \"Bits changed: \" COUNTER_FORMAT \" (%.3f%%)\\n\"\n"
    "\t       \"Change bias: %+f\\n\"\n"
    "\t       \"Entropy: %f\\n\",\n"
    "\t       a->total, (double)a->total / (1048576.0 * atoi(argv[2])),\n"
    "\t       a->change, 100.0 * p, p - 0.5, e);\n"
    "\tfree(a);\n"
    "\treturn 0;\n"
    "}\n";

}  // namespace

void write_test_file(std::FILE* out, const CipherDesc& desc)
{
    write_test_header(out);
    // F reaches P only through an index masked with 31, so 32 entries cover every lookup.
    write_table(out, "P", desc.P, 32, TableOrder::FORWARD);
    // E takes one word of K per step and goes on through all passes without rewinding: 4 steps in
    // 8 passes read 32 words. The order is forward because the test only encrypts.
    write_table(out, "K", desc.K, desc.passes * desc.steps, TableOrder::FORWARD);
    write_test_counters(out, desc.words);
    write_f(out, desc.node_list, desc.funcsize);
    write_e(out, desc.passes, desc.steps, desc.step_list);
    write_test_main(out, desc.words);
}

void write_test_header(std::FILE* out)
{
    // Not fprintf: the text holds conversions such as %u that belong to the emitted program's own
    // printf and must arrive unchanged.
    std::fputs(TEST_HEADER, out);
}

void write_test_counters(std::FILE* out, int words)
{
    std::fputs(BIT_COUNT, out);
    std::fprintf(out, COUNT_DIFF, words);
    // InitRand xors 55 successive values derived from the seed into a copy of the fixed table.
    // Equal seeds therefore give equal block streams, while workers with different seeds start
    // from different tables.
    std::fputs(INIT_RAND, out);
}

void write_test_main(std::FILE* out, int words)
{
    // Bytes in a block, as the emitted code treats each word as 32 bits. With 4 words the format
    // below receives 4, 4, 4, 4, 16, 4, 16, 128, 16; a changed placeholder must keep this order.
    const int blocksize = words * 4;
    // Each batch draws one block and encrypts it as the reference out0. It then flips one input
    // bit at a time, encrypts, compares with out0 and flips the bit back, so that every trial
    // differs from the reference input in a single bit. A 4-word block gives 128 trials of 128
    // output bits, adding 16384 to total. The generator adds the entry 24 places ahead, modulo 55:
    // index 40 takes entry 9. The run flag is read only between batches, so a started batch is
    // finished.
    std::fprintf(out, PROCESS_THREAD, words, words, words, words, blocksize, words, blocksize, words * 32,
                 blocksize);
    // This main joins every worker before it reads their counters, then sums them into record 0,
    // which is why that loop starts at 1. The loop reuses t as its byte index, so the speed is
    // computed from argv[2] again. Unused byte values are skipped because log(0) is not finite. If
    // half the output bits change, the bias is 0; evenly spread bytes give the maximum entropy of
    // 8 bits.
    std::fputs(TEST_MAIN, out);
}
