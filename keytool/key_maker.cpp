/*
 * Searches for a key whose cipher passes the quality test on two independent sets of samples.
 * make_key supplies candidates through a callback, either fresh from the random source or from a
 * list sorted by speed; first_good runs through them and try_candidate judges each. Key bytes are
 * cleared on the failure paths, while a key that is found moves to the caller, who has to clear
 * it.
 */
#include "key_maker.h"

#include <algorithm>
#include <chrono>

#include "core/clear_memory.h"
#include "key_speed.h"

namespace {

enum class Tried { GOOD, WEAK, NO_RANDOM, OUT_OF_MEMORY };

// The quality test of one candidate on its own samples, then, when it
// passes, on samples from a seed of the source.
Tried try_candidate(const RandomSource& source, const CipherDesc& desc, const KeyPlan& plan, MadeKey& made)
{
    // This seed comes from the cipher itself, so a later test of the same key with cipher_seed
    // repeats these samples.
    const QualityPlan own{cipher_seed(desc), plan.threads};
    if (!measure_key_quality(desc, made.key.size(), own, made.quality))
        return Tried::OUT_OF_MEMORY;
    if (!made.quality.good)
        return Tried::WEAK;
    // A search over many candidates favours those that suit their own samples by luck; fresh
    // samples guard against that. The seed is drawn only for a candidate that passed the first
    // test.
    unsigned char seed_bytes[8];
    if (!source(seed_bytes, sizeof seed_bytes))
        return Tried::NO_RANDOM;
    QualityPlan second{0, plan.threads};
    // The first byte ends up highest: 0x01 then 0x02 gives 0x0102 after two turns.
    for (unsigned char b : seed_bytes)
        second.seed = second.seed << 8 | b;
    if (!measure_key_quality(desc, made.key.size(), second, made.confirmation))
        return Tried::OUT_OF_MEMORY;
    return made.confirmation.good ? Tried::GOOD : Tried::WEAK;
}

// Tries candidates from `next` until one is good, at most `limit` of them;
// `tried` counts them. Every candidate dropped is cleared.
template <typename Next>
MakeResult first_good(const RandomSource& source, const KeyPlan& plan, int limit, Next next, MadeKey& out, int& tried)
{
    MadeKey made;
    // The callbacks fill the key in place and rely on this size.
    made.key.resize(plan.bytes);
    for (tried = 0; tried < limit;) {
        ++tried;
        if (!next(made))
            return clear_memory(made.key.data(), made.key.size()), MakeResult::NO_RANDOM;
        CipherPtr desc(derive_cipher_bytes(made.key.data(), made.key.size()));
        const Tried t = desc ? try_candidate(source, *desc, plan, made) : Tried::OUT_OF_MEMORY;
        switch (t) {
        case Tried::GOOD:
            out = std::move(made);
            return MakeResult::DONE;
        // The next candidate overwrites this key; after the last one, the clearing below the loop
        // does it.
        case Tried::WEAK:
            break;
        case Tried::NO_RANDOM:
            clear_memory(made.key.data(), made.key.size());
            return MakeResult::NO_RANDOM;
        case Tried::OUT_OF_MEMORY:
            clear_memory(made.key.data(), made.key.size());
            return MakeResult::OUT_OF_MEMORY;
        }
    }
    clear_memory(made.key.data(), made.key.size());
    return MakeResult::NONE_PASSED;
}

struct Timed {
    double speed;
    std::vector<unsigned char> key;
};

}  // namespace

// With fast_seconds, the candidates of that time are first only timed,
// which costs much less than a test, and then tested from the fastest down
// until one is good.
MakeResult make_key(const RandomSource& source, const KeyPlan& plan, MadeKey& out)
{
    if (plan.fast_seconds <= 0) {
        int tried = 0;
        const MakeResult r = first_good(source, plan, MAX_CANDIDATES,
                                        [&](MadeKey& m) { return source(m.key.data(), m.key.size()); }, out, tried);
        // Set only after first_good, whose move into out would overwrite the counts.
        out.candidates = out.tested = tried;
        return r;
    }
    using Clock = std::chrono::steady_clock;
    const Clock::time_point end =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(plan.fast_seconds));
    std::vector<Timed> timed;
    // Clears every timed key, the winner's too, since first_good works on a copy.
    const auto forget = [&timed](MakeResult result) {
        for (Timed& t : timed)
            clear_memory(t.key.data(), t.key.size());
        return result;
    };
    // At least one candidate is timed even if the time is already up. The clock is read only
    // between candidates, so the last one may run past the end.
    while (timed.size() < static_cast<std::size_t>(MAX_CANDIDATES) && (timed.empty() || Clock::now() < end)) {
        timed.push_back({0, std::vector<unsigned char>(plan.bytes)});
        if (!source(timed.back().key.data(), plan.bytes))
            return forget(MakeResult::NO_RANDOM);
        CipherPtr desc(derive_cipher_bytes(timed.back().key.data(), plan.bytes));
        if (!desc || !measure_encrypt_speed(*desc, timed.back().speed))
            return forget(MakeResult::OUT_OF_MEMORY);
    }
    // Fastest first, so the first to pass is the fastest good one. Of speeds 300, 500 and 400, if
    // 500 is weak and 400 good, two were tested out of three candidates.
    std::sort(timed.begin(), timed.end(), [](const Timed& a, const Timed& b) { return a.speed > b.speed; });
    std::size_t at = 0;
    int tried = 0;
    const MakeResult r = first_good(
        source, plan, static_cast<int>(timed.size()),
        [&](MadeKey& m) {
            // The limit given to first_good is the size of the list, which keeps `at` inside it.
            std::copy(timed[at].key.begin(), timed[at].key.end(), m.key.begin());
            m.encrypt_speed = timed[at++].speed;
            return true;
        },
        out, tried);
    out.candidates = static_cast<int>(timed.size());
    out.tested = tried;
    return forget(r);
}
