#include "key_maker.h"

#include <chrono>

#include "core/clear_memory.h"
#include "key_speed.h"

namespace {

enum class Tried { GOOD, WEAK, NO_RANDOM, OUT_OF_MEMORY };

// The quality test of one candidate on its own samples, then, when it
// passes, on samples from a seed of the source.
Tried try_candidate(const RandomSource& source, const CipherDesc& desc, const KeyPlan& plan, MadeKey& made)
{
    const QualityPlan own{cipher_seed(desc), plan.threads};
    if (!measure_key_quality(desc, made.key.size(), own, made.quality))
        return Tried::OUT_OF_MEMORY;
    if (!made.quality.good)
        return Tried::WEAK;
    unsigned char seed_bytes[8];
    if (!source(seed_bytes, sizeof seed_bytes))
        return Tried::NO_RANDOM;
    QualityPlan second{0, plan.threads};
    for (unsigned char b : seed_bytes)
        second.seed = second.seed << 8 | b;
    if (!measure_key_quality(desc, made.key.size(), second, made.confirmation))
        return Tried::OUT_OF_MEMORY;
    return made.confirmation.good ? Tried::GOOD : Tried::WEAK;
}

}  // namespace

// With fast_seconds, a candidate is tested only when it encrypts faster than
// the best good key so far: measuring its speed costs less than a test.
MakeResult make_key(const RandomSource& source, const KeyPlan& plan, MadeKey& out)
{
    using Clock = std::chrono::steady_clock;
    const Clock::time_point end =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(plan.fast_seconds));
    MadeKey best, made;
    made.key.resize(plan.bytes);
    // A candidate is a key all the same: none that is dropped stays behind
    // in memory.
    const auto forget = [&](MakeResult result) {
        clear_memory(made.key.data(), made.key.size());
        clear_memory(best.key.data(), best.key.size());
        return result;
    };
    bool found = false;
    int candidates = 0, good = 0;
    while (candidates < MAX_CANDIDATES && !(found && (plan.fast_seconds <= 0 || Clock::now() >= end))) {
        ++candidates;
        if (!source(made.key.data(), made.key.size()))
            return forget(MakeResult::NO_RANDOM);
        CipherPtr desc(derive_cipher_bytes(made.key.data(), made.key.size()));
        if (!desc)
            return forget(MakeResult::OUT_OF_MEMORY);
        if (plan.fast_seconds > 0) {
            if (!measure_encrypt_speed(*desc, made.encrypt_speed))
                return forget(MakeResult::OUT_OF_MEMORY);
            if (found && made.encrypt_speed <= best.encrypt_speed)
                continue;
        }
        switch (try_candidate(source, *desc, plan, made)) {
        case Tried::GOOD:
            ++good;
            std::swap(best, made);
            found = true;
            if (made.key.size() != plan.bytes)
                made.key.resize(plan.bytes);
            break;
        case Tried::WEAK:
            break;
        case Tried::NO_RANDOM:
            return forget(MakeResult::NO_RANDOM);
        case Tried::OUT_OF_MEMORY:
            return forget(MakeResult::OUT_OF_MEMORY);
        }
    }
    clear_memory(made.key.data(), made.key.size());
    if (!found)
        return MakeResult::NONE_PASSED;
    best.candidates = candidates;
    best.good = good;
    out = std::move(best);
    return MakeResult::DONE;
}
