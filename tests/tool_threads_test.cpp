// cipher_tool's threads as a user meets them, over the real program: the
// count that a run takes never makes it fail where one thread succeeds.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include <sys/resource.h>

#include "tests/support/test_support.h"

namespace {

using test::Bytes;

constexpr rlim_t KiB = 1024;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool UNDER_ADDRESS_SANITIZER = true;
#else
constexpr bool UNDER_ADDRESS_SANITIZER = false;
#endif

// Runs cipher_tool in the folder under an address-space limit of `limit`
// bytes, with CIPHER_TOOL_THREADS set to `threads` (unset when empty).
test::RunResult run_limited(const test::TempDir& dir, const std::vector<std::string>& args, rlim_t limit,
                            const std::string& threads)
{
    const test::Started started = test::start(CIPHER_TOOL, args, dir.path(), [&] {
        if (threads.empty())
            unsetenv("CIPHER_TOOL_THREADS");
        else
            setenv("CIPHER_TOOL_THREADS", threads.c_str(), 1);
        const rlimit as{limit, limit};
        setrlimit(RLIMIT_AS, &as);
    });
    return test::finish(started);
}

}  // namespace

TEST(ToolThreads, AnAddressSpaceThatOneThreadFitsIsEnoughForAnyCount)
{
    if (UNDER_ADDRESS_SANITIZER)
        GTEST_SKIP() << "AddressSanitizer reserves more address space than any limit here allows";
    if (std::getenv("CIPHER_TEST_WRAPPER"))
        GTEST_SKIP() << "a memory checker needs more address space than the program";
    test::TempDir dir;
    std::mt19937 rng(0x7EAD5);
    test::write_file(dir.file("key"), test::random_bytes(rng, 40));
    // Large enough for many pieces on every thread.
    const Bytes plain = test::random_bytes(rng, 6 << 20);
    test::write_file(dir.file("plain"), plain);
    ASSERT_EQ(test::run(CIPHER_TOOL, {"key", "e", "plain", "sealed"}, dir.path()).status, 0);

    for (const bool encrypting : {true, false}) {
        SCOPED_TRACE(encrypting ? "encryption" : "decryption");
        const std::vector<std::string> args =
            encrypting ? std::vector<std::string>{"key", "e", "plain", "out"} : std::vector<std::string>{"key", "d", "sealed", "out"};
        // The least limit, to 256 KiB, under which one thread succeeds.
        rlim_t fails = 1024 * KiB, fits = 1024 * 1024 * KiB;
        ASSERT_EQ(run_limited(dir, args, fits, "1").status, 0);
        while (fits - fails > 256 * KiB) {
            const rlim_t mid = (fails + fits) / 2;
            (run_limited(dir, args, mid, "1").status == 0 ? fits : fails) = mid;
        }
        // A thread's stack alone is more than the room left beside one thread.
        const rlim_t limit = fits + 1024 * KiB;
        for (const std::string threads : {"1", "", "2", "8", "64"}) {
            SCOPED_TRACE("CIPHER_TOOL_THREADS=" + threads);
            const test::RunResult r = run_limited(dir, args, limit, threads);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.status, 0);
            if (encrypting) {
                ASSERT_EQ(test::run(CIPHER_TOOL, {"key", "d", "out", "back"}, dir.path()).status, 0);
                EXPECT_TRUE(test::read_file(dir.file("back")) == plain);
            } else {
                EXPECT_TRUE(test::read_file(dir.file("out")) == plain);
            }
        }
    }
}
