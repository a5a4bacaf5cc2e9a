/*
 * Measures how strongly a 64-bit keyed transform spreads changes: it flips single bits of
 * pseudo-random inputs and counts the output bits that differ. main gives each worker its own
 * ThreadArg and seed, waits the requested seconds, then clears a shared run flag and joins the
 * workers. Workers write only their own counters, so they need no locks, and main sums the results
 * into the first entry only after the joins.
 */
#ifdef _WIN32
	#include<windows.h>
	#include<math.h>
	#include<stdio.h>
	#include<stdlib.h>
	#include<string.h>
	#include<time.h>
	typedef HANDLE Thread;
#else
	#include<math.h>
	#include<stdio.h>
	#include<stdlib.h>
	#include<string.h>
	#include<time.h>
	#include<unistd.h>
	#include<pthread.h>
	typedef pthread_t Thread;
#endif

#ifdef USE32
	/* Pasted into the printf format string, so it must match the Counter type of the same branch. */
	#define COUNTER_FORMAT "%u"
	typedef unsigned int Counter;
#elif defined(_WIN32)
	#define COUNTER_FORMAT "%I64u"
	typedef unsigned long long int Counter;
#else
	#define COUNTER_FORMAT "%llu"
	typedef unsigned long long int Counter;
#endif

typedef struct
{
	Counter total, change;
	unsigned int freq[256], seed;
	/* Points at one flag on main's stack; volatile forces a fresh read at every loop test. */
	volatile unsigned int *run;
	Thread handle;
} ThreadArg;

static unsigned int P[32] =
{
	0x1000c134U,0xab4dd7c7U,0xab0ce6c2U,0x7aec9d72U,0x05527340U,
	0x6afb71d8U,0xd479a784U,0x76a1e658U,0x36a3803cU,0x4b3e6cfcU,
	0x26771375U,0x38ffcbe0U,0xb71f8af9U,0x8e34e95aU,0xf3b1bba7U,
	0x3aaebb98U,0xeec5267dU,0x857d0de6U,0x85fbf4a3U,0x26014fc4U,
	0x137b3b99U,0x2175f4b2U,0x968de4dfU,0xbc825430U,0x85820df5U,
	0x214f89beU,0x4c3b685bU,0xed1654dcU,0x94d29991U,0x885df90aU,
	0x74d99b17U,0x1b641dc8U
};

static unsigned int K[16] =
{
	0x6d1d1a6dU,0xdedadfaeU,0xa61ec995U,0x95bf5f24U,0xc0dbd5a3U,
	0x0e7f7056U,0xa8d875d5U,0x2a994b20U,0xe91ae633U,0xd660eddbU,
	0x12d11701U,0x1ef226d1U,0xda3afd15U,0x35b4cb61U,0x157fa91dU,
	0xea26d909U
};

/* Sums neighbouring fields in parallel, doubling their width each step: 0xF becomes 0xA (two pairs
   holding 2), then 4. */
static unsigned int BitCount(unsigned int x)
{
	x = (x & 0x55555555) + ((x & 0xaaaaaaaa) >> 1);
	x = (x & 0x33333333) + ((x & 0xcccccccc) >> 2);
	x = (x & 0x0f0f0f0f) + ((x & 0xf0f0f0f0) >> 4);
	x = (x & 0x00ff00ff) + ((x & 0xff00ff00) >> 8);
	return (x & 0x0000ffff) + ((x & 0xffff0000) >> 16);
}

static unsigned int CountDiff(unsigned int *a, unsigned int *b)
{
	unsigned int x, i;
	for(i = x = 0; i < 2; i++)
		x += BitCount(*(a++) ^ *(b++));
	return x;
}

static void InitRand(unsigned int *table, unsigned int seed)
{
	static const unsigned int seed0[55] =
	{
		638654041, 840938957, 247109229, 706142314, 574568260,
		43538436, 31823159, 943111653, 98992983, 246452515,
		49176130, 83176385, 576525154, 165283145, 883789603,
		331366399, 531877561, 520256688, 594294369, 140664245,
		208392782, 543610271, 118817477, 131490484, 964384379,
		389507777, 820054170, 159249799, 471210108, 617881750,
		175418699, 452590747, 955334421, 157299270, 254638233,
		885825354, 151752958, 463863215, 767988703, 1013449992,
		224291334, 542420180, 394351561, 470447017, 373907184,
		39267534, 6521524, 628692499, 80670390, 570888144,
		278400422, 59311929, 1016314303, 67228085, 166948449
	};
	int i;
	memcpy(table, seed0, sizeof(seed0));
	for(i = 0; i < 55; i++)
	{
		/* Stepping before use, modulo 2^32, means even seed 0 alters the table: its first entry is
		   XORed with 1. */
		seed = seed * 22695447 + 1;
		table[i] ^= seed;
	}
}

#define X(a, b)  ((a) ^ (b))
#define M(a, b)  ((a) * (b) + 1)
#define A(a, b)  ((a) + (b))
#define S(a, b)  ((a) - (b))
#define b5(_)    (unsigned int)((_) & 31)
#define T(a, b)  ((a) ^ P[b5(b)])
#define R(a, b)  (((a) << b5(b)) | ((a) >> (unsigned)(31 - b5(b))))
/* The d terms cancel, leaving k ^ P[d & 31]; d = 33 selects P[1]. */
static unsigned int F(unsigned int k, unsigned int d)
{
	return k^A(X(T(d,d),d),X(d,d));
}

/* Works in place. Each step combines one word with F of the other, which survives unchanged, so
   the mapping is reversible. Four passes of four steps consume all 16 words of K. */
static void E(unsigned int *d)
{
	unsigned int i, x, *k;
	k = K;
	for(i = 0; i < 4; i++)
	{
		x = d[1] + F(*k++, d[0]); d[1] = d[0]; d[0] = x;
		x = d[0] ^ F(*k++, d[1]); d[0] = d[1]; d[1] = x;
		x = d[0] + F(*k++, d[1]); d[0] = d[1]; d[1] = x;
		x = d[1] ^ F(*k++, d[0]); d[1] = d[0]; d[0] = x;
	}
}

#ifdef _WIN32
static DWORD WINAPI ProcessThread(ThreadArg *a)
#else
static unsigned int ProcessThread(ThreadArg *a)
#endif
{
	unsigned int rand_seed[55], rand_idx;
	unsigned int in[2], out0[2], out[2], i, j, x;
	unsigned char *b;

	InitRand(rand_seed, a->seed);
	rand_idx = a->seed % 55;
	while(*a->run)
	{
		for(i = 0; i < 2; i++)
		{
			rand_idx = (rand_idx + 1) % 55;
			/* The slot being overwritten holds the value from 55 steps ago, and the slot 24 ahead
			   in the ring the one from 31 steps ago. */
			rand_seed[rand_idx] += rand_seed[(rand_idx + 24) % 55];
			in[i] = rand_seed[rand_idx];
		}
		memcpy(out0, in, 8);
		E(out0);
		for(i = 0; i < 2; i++)
		{
			for(j = 0; j < 32; j++)
			{
				/* The same XOR after the trial restores the input, so out is compared with out0
				   for exactly one flipped bit. */
				in[i] ^= 1U << j;
				memcpy(out, in, 8);
				E(out);
				/* 64 flips of 64 output bits add 4096 per input; run is tested only between
				   inputs. */
				a->total += 64;
				a->change += CountDiff(out0, out);
				b = (unsigned char *)out;
				for(x = 0; x < 8; x++)
					a->freq[b[x]]++;
				in[i] ^= 1U << j;
			}
		}
	}
	return 0;
}

int main(int argc, char **argv)
{
	ThreadArg *a;
	unsigned int i, c, t;
	volatile unsigned int run;
	double x, e, p;

	if(argc < 3)
		return printf("%s <thread count> <time>\n", *argv);
	c = (unsigned int)atoi(argv[1]);
	if(c < 1)
		return printf("Invalid number of threads: %s\n", argv[1]);
	t = (unsigned int)atoi(argv[2]);
	if(t < 1)
		return printf("Invalid time: %s\n", argv[2]);
	/* Workers only add to their counters, so they rely on this zeroed memory. */
	a = (ThreadArg *)calloc(c, sizeof(ThreadArg));
	if(a == NULL)
		return puts("Out of memory");
	run = 1;
	srand((unsigned)time(NULL));
	for(i = 0; i < c; i++)
	{
		a[i].seed = (unsigned int)rand();
		a[i].run = &run;
#ifdef _WIN32
		a[i].handle = CreateThread(NULL, 0, (LPTHREAD_START_ROUTINE)ProcessThread, (void *)&a[i], 0, NULL);
		if(a[i].handle == NULL)
#else
		if(pthread_create(&a[i].handle, NULL, (void *(*)(void *))ProcessThread, (void *)&a[i]) != 0)
#endif
			return printf("Error creating thread %d\n", (int)i);
	}
#ifdef _WIN32
	Sleep(t * 1000);
#else
	sleep(t);
#endif
	run = 0;
	for(i = 0; i < c; i++)
	{
#ifdef _WIN32
		WaitForSingleObject(a[i].handle, INFINITE);
		CloseHandle(a[i].handle);
#else
		pthread_join(a[i].handle, NULL);
#endif
	}
	for(i = 1; i < c; i++)
	{
		a->change += a[i].change;
		a->total += a[i].total;
		/* This reuses t, which is why the report parses the duration from argv again. */
		for(t = 0; t < 256; t++)
			a->freq[t] += a[i].freq[t];
	}
	if(a->total == 0)
		return puts("Error?!");
	x = 0.0;
	for(i = 0; i < 256; i++)
		x += a->freq[i];
	e = 0.0;
	for(i = 0; i < 256; i++)
	{
		/* Unseen byte values are skipped because log(0) would spoil the sum. */
		if(a->freq[i] > 0)
		{
			p = a->freq[i] / x;
			/* Dividing by log(2) gives bits per byte: 256 equally frequent values yield 8. */
			e -= p * log(p) / log(2.0);
		}
	}
	/* Ideal diffusion changes half the output bits, so the printed bias is p - 0.5. */
	p = (double)a->change / (double)a->total;
	printf("Bits processed: " COUNTER_FORMAT " (%.3fMbit/s)\n"
	       "Bits changed: " COUNTER_FORMAT " (%.3f%%)\n"
	       "Change bias: %+f\n"
	       "Entropy: %f\n",
	       a->total, (double)a->total / (1048576.0 * atoi(argv[2])),
	       a->change, 100.0 * p, p - 0.5, e);
	free(a);
	return 0;
}
