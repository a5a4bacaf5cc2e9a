#ifdef _WIN32
#define _CRT_RAND_S
#endif
#include<stdio.h>
#include<stdlib.h>
#include<string.h>
#include<time.h>

/* Some system headers define BIG_ENDIAN on every host; trust their byte order. */
#if defined(BIG_ENDIAN) && defined(BYTE_ORDER) && defined(LITTLE_ENDIAN) && BYTE_ORDER == LITTLE_ENDIAN
#undef BIG_ENDIAN
#endif

/* POSIX hosts tell by device and inode whether two names are one file. */
#if defined(__unix__) || defined(__unix) || (defined(__APPLE__) && defined(__MACH__))
#include<sys/stat.h>
#define HAVE_STAT
#endif

static unsigned int P[32] =
{
	0xba33aa67U,0x99d3a956U,0x34a642d1U,0xdd418348U,0x33e01debU,
	0x7621cbaaU,0x04d0f635U,0x6de91efcU,0xa94c322fU,0x1796b5beU,
	0x705f8459U,0x3e638470U,0x3c548b33U,0x62d85b92U,0x2605713dU,
	0x941307a4U,0xc7ec8cf7U,0xfcc27126U,0x801700e1U,0xb721bc98U,
	0x16e25b7bU,0xaca41c13U,0x19752398U,0x1188ae7cU,0x1a0de7b0U,
	0xc5589774U,0x8c44b308U,0xf19580acU,0xcd49bd39U,0x20351477U,
	0x800f7ea8U,0x6adc68cdU
};

static unsigned int K[64] =
{
	0xeca22876U,0x15625473U,0x868485d4U,0x1abe4ce9U,0x77beea42U,
	0x931a9bafU,0xfa778d40U,0x3049be45U,0xa07f6a4eU,0xba30c62bU,
	0x3e9820ecU,0xce7eb8e1U,0x3caad49aU,0xf448efe7U,0x0a680cd8U,
	0x376478bdU,0x44089526U,0x489474e3U,0x3d275d04U,0x5ee579d9U,
	0xe73fbb24U,0x0c5dc9c5U,0xd726cbd0U,0xd4419217U,0x5f2c40caU,
	0xc0eaf5d9U,0xced703f4U,0x0129db24U,0x9656e021U,0x84e074ddU,
	0xd8c587c9U,0x95ee5aa5U,0x2cf90a31U,0xf6e40a2dU,0x5921d159U,
	0xb4137575U,0xf5f2f741U,0x207cfe7dU,0xc45cc5e9U,0x686bf745U,
	0xb6f33751U,0xbeaf21cdU,0x85a07579U,0x538d3015U,0xa0ed0bfaU,
	0x23dd3070U,0x48ed2739U,0x5e167cd6U,0x0ded0c57U,0xc96c100cU,
	0x507afa85U,0xb489785dU,0x2c92de3cU,0x57364a78U,0x3f1dfae4U,
	0x4bce6940U,0xd64d4a4cU,0x555b89c8U,0x1be8280dU,0x0e15ca63U,
	0x17fb108cU,0xd33d1509U,0xc63818eaU,0xcd78747fU
};

#define X(a, b)  ((a) ^ (b))
#define M(a, b)  ((a) * (b) + 1)
#define A(a, b)  ((a) + (b))
#define S(a, b)  ((a) - (b))
#define b5(_)    (unsigned int)((_) & 31)
#define T(a, b)  ((a) ^ P[b5(b)])
#define R(a, b)  (((a) << b5(b)) | ((a) >> (unsigned)(31 - b5(b))))
static unsigned int F(unsigned int k, unsigned int d)
{
	return k^A(A(X(k,k),k),A(d,k));
}

static void E(unsigned int *d)
{
	unsigned int i, x, *k;
	k = K;
	for(i = 0; i < 8; i++)
	{
		x = d[0] + F(*k++, d[2]); d[0] = d[2]; d[2] = x;
		x = d[2] + F(*k++, d[0]); d[2] = d[0]; d[0] = x;
		x = d[0] + F(*k++, d[2]); d[0] = d[2]; d[2] = x;
		x = d[2] + F(*k++, d[0]); d[2] = d[0]; d[0] = x;
		x = d[1] + F(*k++, d[2]); d[1] = d[2]; d[2] = x;
		x = d[3] + F(*k++, d[2]); d[3] = d[2]; d[2] = x;
		x = d[1] + F(*k++, d[2]); d[1] = d[2]; d[2] = x;
		x = d[1] + F(*k++, d[2]); d[1] = d[2]; d[2] = x;
	}
}

#ifdef BIG_ENDIAN
static void Bswap(unsigned int *d)
{
	int i;
	for(i = 0; i < 4; i++)
	{
		*d = ((*d >> 24) & 0x000000ff)
		   | ((*d >>  8) & 0x0000ff00)
		   | ((*d <<  8) & 0x00ff0000)
		   | ((*d << 24) & 0xff000000);
		d++;
	}
}
#endif
static void WriteBlock(FILE *outfile, unsigned int *d)
{
	#ifdef BIG_ENDIAN
		unsigned int t[4];
		memcpy(t, d, 16);
		Bswap(t);
		(void)fwrite(t, 16, 1, outfile);
	#else
		(void)fwrite(d, 16, 1, outfile);
	#endif
}

static void RandomWords(unsigned int *r)
{
	unsigned int i = 0;
#if defined(_WIN32) && ((defined(_MSC_VER) && _MSC_VER >= 1400) || defined(__MINGW64_VERSION_MAJOR))
	while(i < 7 && rand_s(&r[i]) == 0)
		i++;
#elif !defined(_WIN32)
	FILE *source;

	source = fopen("/dev/urandom", "rb");
	if(source != NULL)
	{
		i = (unsigned int)fread(r, sizeof(unsigned int), 7, source);
		(void)fclose(source);
	}
#endif
	if(i != 7)
	{
		srand((unsigned)time(NULL) ^ K[0]);
		for(i = 0; i < 7; i++)
			r[i] = (unsigned int)rand();
	}
}

int main(int argc, char **argv)
{
	unsigned int d[2][4], r[7];
	unsigned int filesize, i, b;
	long length;
	FILE *infile, *outfile;
#ifdef HAVE_STAT
	struct stat instat, outstat;
#endif

	if(argc < 3)
		return printf("%s <infile> <outfile>\n", *argv);
	infile = fopen(argv[1], "rb");
	if(infile == NULL)
		return printf("Can not open %s\n", argv[1]);
	length = -1L;
	if(fseek(infile, 0L, SEEK_END) == 0)
		length = ftell(infile);
	if(length < 0L || fseek(infile, length, SEEK_SET) != 0 || getc(infile) != EOF || ferror(infile) ||
	   fseek(infile, 0L, SEEK_SET) != 0)
		goto read_error;
	if((unsigned long)length >> 16 >> 16 != 0UL)
	{
		(void)printf("Can not encrypt %s: larger than 4294967295 bytes\n", argv[1]);
		return 1;
	}
#ifdef HAVE_STAT
	if(stat(argv[1], &instat) == 0 && stat(argv[2], &outstat) == 0 &&
	   outstat.st_dev == instat.st_dev && outstat.st_ino == instat.st_ino)
#else
	if(strcmp(argv[1], argv[2]) == 0)
#endif
	{
		(void)printf("Can not create %s: same file as %s\n", argv[2], argv[1]);
		return 1;
	}
	outfile = fopen(argv[2], "wb+");
	if(outfile == NULL)
		return printf("Can not create %s\n", argv[2]);
	RandomWords(r);
	for(i = 0; i < 3; i++)
		d[0][i] = r[i];
	filesize = (unsigned int)length;
	d[0][3] = filesize;
	memcpy(d[1], d[0], 16);
	E(d[1]);
	WriteBlock(outfile, d[1]);
	b = 0;
	if(filesize % 16 != 0)
	{
		for(i = 0; i < 4; i++)
			d[1][i] = r[i + 3];
		i = filesize % 16;
		if(fread((unsigned char*)d[1] + 16 - i, (size_t)i, 1, infile) != 1)
			goto read_error;
		filesize -= i;
		#ifdef BIG_ENDIAN
			Bswap(d[1]);
		#endif
		for(i = 0; i < 4; i++)
			d[1][i] ^= d[0][i];
		b = 1;
		E(d[1]);
		WriteBlock(outfile, d[1]);
	}
	while(filesize > 0)
	{
		b ^= 1;
		if(fread(d[b], 16, 1, infile) != 1)
			goto read_error;
		#ifdef BIG_ENDIAN
			Bswap(d[b]);
		#endif
		for(i = 0; i < 4; i++)
			d[b][i] ^= d[b ^ 1][i];
		E(d[b]);
		WriteBlock(outfile, d[b]);
		if(ferror(outfile))
			goto write_error;
		filesize -= 16;
	}
	(void)fclose(infile);
	if(ferror(outfile) || fclose(outfile) != 0)
		goto write_error;
	return 0;
read_error:
	(void)printf("Can not read %s\n", argv[1]);
	return 1;
write_error:
	(void)printf("Can not write %s\n", argv[2]);
	return 1;
}
