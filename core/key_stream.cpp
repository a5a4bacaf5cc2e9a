#include "key_stream.h"

#include <algorithm>
#include <array>

#include "clear_memory.h"
#include "key_stream_p.h"

namespace {

constexpr std::array<SeedStepPower, 256> make_powers()
{
    std::array<SeedStepPower, 256> t{};
    std::uint32_t m = 1, a = 0;
    for (auto& entry : t) {
        entry = {m, a};
        m *= KEY_SEED_MULTIPLIER;
        a = a * KEY_SEED_MULTIPLIER + 1u;
    }
    return t;
}

constexpr std::array<SeedStepPower, 256> POWERS = make_powers();

// Seeding fed in pieces: the first byte (or its absence) starts the running
// value and fills the state, every later byte is folded in.
class KeyFolder {
public:
    explicit KeyFolder(KeyStream& ks) : ks_(ks) {}

    void feed(const unsigned char* bytes, std::size_t length)
    {
        std::size_t i = 0;
        if (!filled_ && length > 0) {
            fill(bytes[0]);
            i = 1;
        }
        // The fold ordinal n only ever selects state[n mod 55], so it is kept
        // as that residue; it cycles correctly for keys of any length.
        std::uint32_t a = running_;
        unsigned slot = slot_;
        std::uint32_t* state = ks_.state;
        // Two bytes at a time: the steps of both bytes compose into one
        // multiply-add whose factors depend on the bytes alone, so the serial
        // chain through a costs one multiply-add per pair; the value after the
        // first byte is computed beside it.
        for (; i + 1 < length; i += 2) {
            const SeedStepPower& p1 = POWERS[bytes[i]];
            const SeedStepPower& p2 = POWERS[bytes[i + 1]];
            const std::uint32_t pair_multiplier = p1.multiplier * p2.multiplier;
            const std::uint32_t pair_increment = p1.increment * p2.multiplier + p2.increment;
            const std::uint32_t a1 = a * p1.multiplier + p1.increment;
            a = a * pair_multiplier + pair_increment;
            state[slot] ^= bytes[i] + a1;
            if (++slot == KEY_STATE_WORDS)
                slot = 0;
            state[slot] ^= bytes[i + 1] + a;
            if (++slot == KEY_STATE_WORDS)
                slot = 0;
        }
        for (; i < length; ++i) {
            const unsigned c = bytes[i];
            a = a * POWERS[c].multiplier + POWERS[c].increment;
            state[slot] ^= c + a;
            if (++slot == KEY_STATE_WORDS)
                slot = 0;
        }
        running_ = a;
        slot_ = slot;
    }

    void finish()
    {
        if (!filled_)
            fill(-1);  // an empty key starts from KEY_SEED_OFFSET - 1
        // The low bits of the draws form a shift register of their own (no
        // carry reaches bit 0), so a state of only even words would draw only
        // even numbers forever, and the derivation, which waits for odd draws,
        // would never end. A key can be made to do that on purpose; its state
        // gets one odd word. Every other state is left as it is.
        bool all_even = true;
        for (const std::uint32_t word : ks_.state)
            all_even = all_even && (word & 1u) == 0;
        if (all_even)
            ks_.state[0] |= 1u;
        ks_.index = 0;
        // The running value follows the key's bytes.
        clear_memory(&running_, sizeof running_);
    }

private:
    void fill(int first)
    {
        std::uint32_t a = static_cast<std::uint32_t>(first) + KEY_SEED_OFFSET;
        for (auto& word : ks_.state) {
            a = a * KEY_SEED_MULTIPLIER + 1u;
            word = a;
        }
        running_ = a;
        filled_ = true;
    }

    KeyStream& ks_;
    std::uint32_t running_ = 0;
    unsigned slot_ = 0;
    bool filled_ = false;
};

}  // namespace

const SeedStepPower* seed_step_powers()
{
    return POWERS.data();
}

std::uint64_t seed_from_key(KeyStream& ks, std::FILE* key)
{
    KeyFolder folder(ks);
    unsigned char chunk[1 << 16];
    std::uint64_t length = 0;
    std::size_t used = 0;  // the bytes of chunk that ever held the key: a short key touches one page of it
    for (;;) {
        const std::size_t got = std::fread(chunk, 1, sizeof chunk, key);
        if (got == 0)
            break;  // end of file, or a read error, ends the key
        folder.feed(chunk, got);
        length += got;
        used = std::max(used, got);
    }
    folder.finish();
    clear_memory(chunk, used);
    return length;
}

void seed_from_bytes(KeyStream& ks, const unsigned char* key, std::size_t length)
{
    KeyFolder folder(ks);
    folder.feed(key, length);
    folder.finish();
}

std::uint32_t draw32(KeyStream& ks)
{
    const int i = (ks.index + 1) % KEY_STATE_WORDS;
    const int j = (i + 24) % KEY_STATE_WORDS;
    ks.state[i] += ks.state[j];
    ks.index = i;
    return ks.state[i];
}

std::uint32_t draw30(KeyStream& ks)
{
    return draw32(ks) & 0x3FFFFFFFu;
}
