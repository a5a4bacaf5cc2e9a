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

/* T picks one of these words by the low five bits of its second argument, so there must be exactly
   32. */
static unsigned int P[32] =
{
	0xce03721fU,0xf162158aU,0x3c699769U,0x94a5cf6cU,0xa37edcf3U,
	0x12a5fd1fU,0x1f247130U,0x87e81288U,0xe48149c0U,0x4a955b97U,
	0x7b80d1bdU,0x4b0505f0U,0x83f6c0bbU,0x26b9198eU,0xf4079251U,
	0x959ffcb0U,0x92974307U,0xf445f886U,0xc9514bb5U,0xb35c107eU,
	0x32a8c0b1U,0x56dfd71aU,0xe90578d7U,0x2d2bbc31U,0x9b607cc8U,
	0x374ec9deU,0x81e9d42eU,0x1f0683b8U,0x6f2b5a60U,0x5f42fb28U,
	0x95743490U,0x63b2c718U
};

/* One word per step of E: 110 steps in each of 2 passes make 220. Adding or dropping a step there
   means changing this table too. */
static unsigned int K[220] =
{
	0x331c8d40U,0xedfc7d45U,0xbe777c37U,0xb8eb7f50U,0xa8bd4b45U,
	0xf56e42a6U,0x7c7e6653U,0x95867f24U,0x120e011bU,0x97a2ae68U,
	0xae61d1bfU,0xad86cb76U,0x77e6b8bdU,0xce7fdbacU,0x9bdee927U,
	0x9422ad83U,0x3fee6300U,0xac848598U,0x833c732cU,0xb2a123fcU,
	0xb6eb42c0U,0xc48b5954U,0xd33b4f31U,0x6963eee7U,0x28b0df68U,
	0xbe536b97U,0xb3ac5324U,0x12aa3753U,0x71e8f847U,0xb498a5c0U,
	0xeb9ad9a0U,0x179dd700U,0x3891d8dcU,0x39f84df4U,0x03f08540U,
	0x2cb40c00U,0x1c275c34U,0x7085f8a4U,0x2b267bd4U,0xa4a54422U,
	0x8be8a6eeU,0x77b31d74U,0x60e2dbf4U,0xaa8f796eU,0x255fb2c6U,
	0x84e461feU,0xc14e69b4U,0xdb4edfc8U,0xe3d34f76U,0x0526475aU,
	0xd1a7a7b4U,0x26169d20U,0x23ce547cU,0x68af83c1U,0xcd16b5ffU,
	0x5bcd6ca8U,0xac4fe8dcU,0x7223cf5bU,0xcb95b6a3U,0x1aa6438cU,
	0xaa06e866U,0x68193ff3U,0xad245624U,0x4a9fd9f7U,0xd19afc5cU,
	0xb25256ffU,0xda3ad776U,0x940e14f1U,0x3f05d450U,0xc70564fbU,
	0x38c7f1a5U,0xcbd709eeU,0x2437a30cU,0xe41f4f20U,0x5d309d6aU,
	0xdc4af586U,0x496fbb52U,0x9489b8e5U,0x44b2ceafU,0x0c842edeU,
	0xc379b2f1U,0x8553fad8U,0x38c0d473U,0x95b74cc3U,0x1d482981U,
	0xb8b18f9fU,0x736b43a8U,0xe4e1c1b8U,0xac1c1d4fU,0xcf863be3U,
	0x475a4f8cU,0xc62e449aU,0xd89f3897U,0xd84ad1f8U,0xef451e19U,
	0x5d83a34aU,0x2a057473U,0x3b1db36aU,0x3e9d8e5fU,0x64658716U,
	0x4be9c6f9U,0xfa165b59U,0xa725e9b6U,0x080af282U,0xe945967aU,
	0x2ed8451eU,0x026192a6U,0x6d3e0fceU,0xfd393ca6U,0x11c984aeU,
	0x68519b86U,0x6fc99bcdU,0xf777ca33U,0x04568b16U,0xb05d904fU,
	0xc74f11e7U,0x20cacf92U,0x208f99ccU,0x2f819bafU,0x7db719abU,
	0x81d892e2U,0x21952702U,0x5a3c598bU,0x17a50ce7U,0x9f5036f3U,
	0x280d0fbeU,0x295aad38U,0x4e3d177fU,0x1f3d028aU,0x9bce2bc9U,
	0x40b07c9cU,0x9559824bU,0x8ea0143eU,0xebd8b865U,0x148f2160U,
	0xacbf496bU,0xb42c3ff6U,0x3b226719U,0x02f55c91U,0x1a816627U,
	0xca7b144dU,0xdbbcdf2eU,0x54ab5d85U,0xa393e782U,0xd3dcc6f9U,
	0xf7b7dfdbU,0x8d7d5681U,0xf96a0829U,0xf8da6bc4U,0x1ec6b9c8U,
	0xdb3abcf5U,0xabde0755U,0x5cb2da6cU,0x98d9e7eaU,0x7c0a93fdU,
	0xeb39fdecU,0x22236b17U,0xd08096eeU,0x56480a01U,0x08829904U,
	0xcaa670e7U,0x43120f42U,0x02979219U,0x8bd950e4U,0xfda23d13U,
	0x7ce0bce6U,0x1c88e538U,0xaba40a29U,0x3f78f22fU,0xb352ece0U,
	0xe1d0780eU,0xeb45e3dfU,0xfc4c78faU,0x842cf934U,0x214b012dU,
	0x55b559dbU,0x194d06ddU,0xe7b9b00cU,0x110f1510U,0x982aa2b7U,
	0x46d3c986U,0x04956a2dU,0xfa1b1ed4U,0x7befdcf6U,0x34a813b3U,
	0xbcbb1099U,0x80938037U,0xb0c37f55U,0xbc594f53U,0x6ad72b61U,
	0xb541e26fU,0x7ed2b0ddU,0x7e34765bU,0x058ceeaaU,0xa65ab70bU,
	0xc81d5160U,0x589d9c14U,0x713442bdU,0x4f37f1abU,0x1355b928U,
	0xab0accbbU,0x6f4dce8fU,0xe4afec08U,0xf526e4beU,0xa2f3b2fcU,
	0xfc85be22U,0x01936130U,0x75ffe149U,0x809397f6U,0x8d19a90dU,
	0x8364a0a3U,0x68f7349dU,0xd516011bU,0x506328d5U,0x847275faU,
	0xff4e849aU,0xffcd1fdbU,0x832b1250U,0x3c9cd039U,0xb9fb8c66U
};

#define X(a, b)  ((a) ^ (b))
#define M(a, b)  ((a) * (b) + 1)
#define A(a, b)  ((a) + (b))
#define S(a, b)  ((a) - (b))
#define b5(_)    (unsigned int)((_) & 31)
#define T(a, b)  ((a) ^ P[b5(b)])
/* Both shift counts stay within 0 to 31, the range that C defines for a 32-bit word. With a count
   of 4 the right shift is 27, so R(0x80000000, 4) is 0 | 16 = 16. */
#define R(a, b)  (((a) << b5(b)) | ((a) >> (unsigned)(31 - b5(b))))
static unsigned int F(unsigned int k, unsigned int d)
{
	/* For k = 0 and d = 0, T gives P[0] = 0xce03721f and M gives 1, so their xor is 0xce03721e.
	   The shifted part is 0 and the last sum is 1 + 1, which makes the result 0xce037220. */
	return k^A(S(X(T(d,k),M(d,k)),R(R(d,d),d)),A(M(k,k),M(k,k)));
}

/* Each step changes one word by F of another and then swaps the two places. With d[6] = 5, d[12] =
   7 and F giving 3, the first step leaves d[6] = 7 and d[12] = 8. The word that went into F
   survives in the target's place, so a decryptor can compute the same F again and take it off;
   this needs the two indexes of a step to differ. */
static void E(unsigned int *d)
{
	unsigned int i, x, *k;
	k = K;
	/* k is not set back between the passes: the first uses K[0] to K[109], the second K[110] to
	   K[219]. */
	for(i = 0; i < 2; i++)
	{
		x = d[6] + F(*k++, d[12]); d[6] = d[12]; d[12] = x;
		x = d[0] + F(*k++, d[10]); d[0] = d[10]; d[10] = x;
		x = d[8] + F(*k++, d[2]); d[8] = d[2]; d[2] = x;
		x = d[6] + F(*k++, d[12]); d[6] = d[12]; d[12] = x;
		x = d[6] + F(*k++, d[4]); d[6] = d[4]; d[4] = x;
		x = d[6] + F(*k++, d[12]); d[6] = d[12]; d[12] = x;
		x = d[6] + F(*k++, d[2]); d[6] = d[2]; d[2] = x;
		/* A step may xor instead of add. It is undone by the same xor, while an added F has to be
		   subtracted, so the operator of each step is part of the cipher. */
		x = d[4] ^ F(*k++, d[10]); d[4] = d[10]; d[10] = x;
		x = d[6] ^ F(*k++, d[7]); d[6] = d[7]; d[7] = x;
		x = d[7] + F(*k++, d[6]); d[7] = d[6]; d[6] = x;
		x = d[6] ^ F(*k++, d[13]); d[6] = d[13]; d[13] = x;
		x = d[11] + F(*k++, d[8]); d[11] = d[8]; d[8] = x;
		x = d[8] ^ F(*k++, d[7]); d[8] = d[7]; d[7] = x;
		x = d[7] + F(*k++, d[8]); d[7] = d[8]; d[8] = x;
		x = d[12] ^ F(*k++, d[7]); d[12] = d[7]; d[7] = x;
		x = d[1] ^ F(*k++, d[4]); d[1] = d[4]; d[4] = x;
		x = d[8] + F(*k++, d[12]); d[8] = d[12]; d[12] = x;
		x = d[2] ^ F(*k++, d[0]); d[2] = d[0]; d[0] = x;
		x = d[10] ^ F(*k++, d[5]); d[10] = d[5]; d[5] = x;
		x = d[9] + F(*k++, d[12]); d[9] = d[12]; d[12] = x;
		x = d[12] ^ F(*k++, d[13]); d[12] = d[13]; d[13] = x;
		x = d[1] + F(*k++, d[6]); d[1] = d[6]; d[6] = x;
		x = d[6] ^ F(*k++, d[5]); d[6] = d[5]; d[5] = x;
		x = d[13] + F(*k++, d[12]); d[13] = d[12]; d[12] = x;
		x = d[4] ^ F(*k++, d[1]); d[4] = d[1]; d[1] = x;
		x = d[5] + F(*k++, d[6]); d[5] = d[6]; d[6] = x;
		x = d[6] ^ F(*k++, d[11]); d[6] = d[11]; d[11] = x;
		x = d[7] + F(*k++, d[12]); d[7] = d[12]; d[12] = x;
		x = d[11] ^ F(*k++, d[2]); d[11] = d[2]; d[2] = x;
		x = d[9] ^ F(*k++, d[5]); d[9] = d[5]; d[5] = x;
		x = d[7] ^ F(*k++, d[13]); d[7] = d[13]; d[13] = x;
		x = d[13] ^ F(*k++, d[5]); d[13] = d[5]; d[5] = x;
		x = d[1] ^ F(*k++, d[9]); d[1] = d[9]; d[9] = x;
		x = d[8] + F(*k++, d[13]); d[8] = d[13]; d[13] = x;
		x = d[12] ^ F(*k++, d[1]); d[12] = d[1]; d[1] = x;
		x = d[13] ^ F(*k++, d[6]); d[13] = d[6]; d[6] = x;
		x = d[2] + F(*k++, d[8]); d[2] = d[8]; d[8] = x;
		/* This step mirrors the one before it, so the words return to their places: d[8] again
		   holds what it held two steps earlier, and d[2] has had two values of F added, both
		   computed from that word. */
		x = d[8] + F(*k++, d[2]); d[8] = d[2]; d[2] = x;
		x = d[8] ^ F(*k++, d[1]); d[8] = d[1]; d[1] = x;
		x = d[13] + F(*k++, d[10]); d[13] = d[10]; d[10] = x;
		x = d[0] ^ F(*k++, d[5]); d[0] = d[5]; d[5] = x;
		x = d[5] + F(*k++, d[10]); d[5] = d[10]; d[10] = x;
		x = d[4] ^ F(*k++, d[5]); d[4] = d[5]; d[5] = x;
		x = d[7] ^ F(*k++, d[10]); d[7] = d[10]; d[10] = x;
		x = d[7] ^ F(*k++, d[1]); d[7] = d[1]; d[1] = x;
		x = d[1] ^ F(*k++, d[5]); d[1] = d[5]; d[5] = x;
		x = d[13] ^ F(*k++, d[5]); d[13] = d[5]; d[5] = x;
		/* In the first pass d[3] stays untouched until this step, the 48th. */
		x = d[11] + F(*k++, d[3]); d[11] = d[3]; d[3] = x;
		x = d[13] + F(*k++, d[0]); d[13] = d[0]; d[0] = x;
		x = d[2] ^ F(*k++, d[1]); d[2] = d[1]; d[1] = x;
		x = d[11] + F(*k++, d[12]); d[11] = d[12]; d[12] = x;
		x = d[7] ^ F(*k++, d[4]); d[7] = d[4]; d[4] = x;
		x = d[13] ^ F(*k++, d[3]); d[13] = d[3]; d[3] = x;
		x = d[1] ^ F(*k++, d[9]); d[1] = d[9]; d[9] = x;
		x = d[9] ^ F(*k++, d[1]); d[9] = d[1]; d[1] = x;
		x = d[8] + F(*k++, d[3]); d[8] = d[3]; d[3] = x;
		x = d[2] ^ F(*k++, d[13]); d[2] = d[13]; d[13] = x;
		x = d[7] ^ F(*k++, d[8]); d[7] = d[8]; d[8] = x;
		x = d[2] + F(*k++, d[0]); d[2] = d[0]; d[0] = x;
		x = d[4] + F(*k++, d[12]); d[4] = d[12]; d[12] = x;
		x = d[4] + F(*k++, d[6]); d[4] = d[6]; d[6] = x;
		x = d[4] + F(*k++, d[0]); d[4] = d[0]; d[0] = x;
		x = d[0] + F(*k++, d[6]); d[0] = d[6]; d[6] = x;
		x = d[6] + F(*k++, d[12]); d[6] = d[12]; d[12] = x;
		x = d[6] + F(*k++, d[8]); d[6] = d[8]; d[8] = x;
		x = d[2] + F(*k++, d[12]); d[2] = d[12]; d[12] = x;
		x = d[6] ^ F(*k++, d[2]); d[6] = d[2]; d[2] = x;
		x = d[10] + F(*k++, d[11]); d[10] = d[11]; d[11] = x;
		x = d[3] ^ F(*k++, d[5]); d[3] = d[5]; d[5] = x;
		x = d[13] ^ F(*k++, d[7]); d[13] = d[7]; d[7] = x;
		x = d[5] ^ F(*k++, d[1]); d[5] = d[1]; d[1] = x;
		/* The same pair in the same direction as the step before: the word that served as source
		   there is now the target, so after both steps each of the two has been changed once. */
		x = d[5] ^ F(*k++, d[1]); d[5] = d[1]; d[1] = x;
		x = d[2] ^ F(*k++, d[10]); d[2] = d[10]; d[10] = x;
		x = d[11] + F(*k++, d[8]); d[11] = d[8]; d[8] = x;
		x = d[11] + F(*k++, d[13]); d[11] = d[13]; d[13] = x;
		x = d[12] + F(*k++, d[6]); d[12] = d[6]; d[6] = x;
		x = d[1] ^ F(*k++, d[2]); d[1] = d[2]; d[2] = x;
		x = d[5] ^ F(*k++, d[6]); d[5] = d[6]; d[6] = x;
		x = d[13] ^ F(*k++, d[1]); d[13] = d[1]; d[1] = x;
		x = d[1] ^ F(*k++, d[13]); d[1] = d[13]; d[13] = x;
		x = d[9] ^ F(*k++, d[3]); d[9] = d[3]; d[3] = x;
		x = d[1] + F(*k++, d[13]); d[1] = d[13]; d[13] = x;
		x = d[7] + F(*k++, d[0]); d[7] = d[0]; d[0] = x;
		x = d[10] ^ F(*k++, d[3]); d[10] = d[3]; d[3] = x;
		x = d[1] + F(*k++, d[4]); d[1] = d[4]; d[4] = x;
		x = d[3] ^ F(*k++, d[6]); d[3] = d[6]; d[6] = x;
		x = d[8] + F(*k++, d[1]); d[8] = d[1]; d[1] = x;
		x = d[13] + F(*k++, d[5]); d[13] = d[5]; d[5] = x;
		x = d[4] + F(*k++, d[12]); d[4] = d[12]; d[12] = x;
		x = d[8] ^ F(*k++, d[10]); d[8] = d[10]; d[10] = x;
		x = d[6] ^ F(*k++, d[7]); d[6] = d[7]; d[7] = x;
		x = d[7] + F(*k++, d[10]); d[7] = d[10]; d[10] = x;
		x = d[10] ^ F(*k++, d[13]); d[10] = d[13]; d[13] = x;
		x = d[1] + F(*k++, d[8]); d[1] = d[8]; d[8] = x;
		x = d[5] + F(*k++, d[13]); d[5] = d[13]; d[13] = x;
		x = d[12] + F(*k++, d[6]); d[12] = d[6]; d[6] = x;
		x = d[9] + F(*k++, d[8]); d[9] = d[8]; d[8] = x;
		x = d[8] ^ F(*k++, d[13]); d[8] = d[13]; d[13] = x;
		x = d[12] + F(*k++, d[10]); d[12] = d[10]; d[10] = x;
		x = d[13] ^ F(*k++, d[9]); d[13] = d[9]; d[9] = x;
		x = d[10] ^ F(*k++, d[13]); d[10] = d[13]; d[13] = x;
		x = d[7] ^ F(*k++, d[9]); d[7] = d[9]; d[9] = x;
		x = d[9] ^ F(*k++, d[5]); d[9] = d[5]; d[5] = x;
		x = d[7] ^ F(*k++, d[13]); d[7] = d[13]; d[13] = x;
		x = d[7] ^ F(*k++, d[13]); d[7] = d[13]; d[13] = x;
		x = d[0] ^ F(*k++, d[11]); d[0] = d[11]; d[11] = x;
		x = d[1] ^ F(*k++, d[11]); d[1] = d[11]; d[11] = x;
		x = d[4] + F(*k++, d[0]); d[4] = d[0]; d[0] = x;
		x = d[5] + F(*k++, d[11]); d[5] = d[11]; d[11] = x;
		x = d[1] + F(*k++, d[5]); d[1] = d[5]; d[5] = x;
	}
}

#ifdef BIG_ENDIAN
/* Blocks are stored with the low byte of each word first, so a host with the other order reverses
   every word: 0x11223344 becomes 0x44332211. */
static void Bswap(unsigned int *d)
{
	int i;
	for(i = 0; i < 14; i++)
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
		/* The swap is done on a copy, because the caller still needs d in host order to xor it
		   into the next block. */
		unsigned int t[14];
		memcpy(t, d, 56);
		Bswap(t);
		(void)fwrite(t, 56, 1, outfile);
	#else
		(void)fwrite(d, 56, 1, outfile);
	#endif
}

static void RandomWords(unsigned int *r)
{
	unsigned int i = 0;
#if defined(_WIN32) && ((defined(_MSC_VER) && _MSC_VER >= 1400) || defined(__MINGW64_VERSION_MAJOR))
	while(i < 27 && rand_s(&r[i]) == 0)
		i++;
#elif !defined(_WIN32)
	FILE *source;

	source = fopen("/dev/urandom", "rb");
	if(source != NULL)
	{
		i = (unsigned int)fread(r, sizeof(unsigned int), 27, source);
		(void)fclose(source);
	}
#endif
	if(i != 27)
	{
		srand((unsigned)time(NULL) ^ K[0]);
		for(i = 0; i < 27; i++)
			r[i] = (unsigned int)rand();
	}
}

int main(int argc, char **argv)
{
	unsigned int d[2][14], r[27];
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
	for(i = 0; i < 13; i++)
		d[0][i] = r[i];
	filesize = (unsigned int)length;
	d[0][13] = filesize;
	memcpy(d[1], d[0], 56);
	E(d[1]);
	WriteBlock(outfile, d[1]);
	b = 0;
	if(filesize % 56 != 0)
	{
		for(i = 0; i < 14; i++)
			d[1][i] = r[i + 13];
		i = filesize % 56;
		if(fread((unsigned char*)d[1] + 56 - i, (size_t)i, 1, infile) != 1)
			goto read_error;
		filesize -= i;
		#ifdef BIG_ENDIAN
			Bswap(d[1]);
		#endif
		for(i = 0; i < 14; i++)
			d[1][i] ^= d[0][i];
		b = 1;
		E(d[1]);
		WriteBlock(outfile, d[1]);
	}
	while(filesize > 0)
	{
		b ^= 1;
		if(fread(d[b], 56, 1, infile) != 1)
			goto read_error;
		#ifdef BIG_ENDIAN
			Bswap(d[b]);
		#endif
		for(i = 0; i < 14; i++)
			d[b][i] ^= d[b ^ 1][i];
		E(d[b]);
		WriteBlock(outfile, d[b]);
		if(ferror(outfile))
			goto write_error;
		filesize -= 56;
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
