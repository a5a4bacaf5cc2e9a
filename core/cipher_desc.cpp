#include "cipher_desc.h"

#include "allocation.h"
#include "clear_memory.h"
#include "cipher_desc_p.h"
#include "func_tree.h"
#include "key_stream.h"

namespace {

template <typename T>
T* alloc_array(std::size_t count)
{
    return static_cast<T*>(core_alloc(count, sizeof(T)));
}

// Counters follow the words: the step's result, now at t, gets the old count
// of s plus one, and the word that moved from t to s keeps its count.
void count_step(int* mix_count, int t, int s)
{
    ++mix_count[s];
    const int held = mix_count[t];
    mix_count[t] = mix_count[s];
    mix_count[s] = held;
}

// Draws a word index other than `other`, as many times as it takes.
int draw_other_index(KeyStream& ks, int words, int other)
{
    int index;
    do
        index = static_cast<int>(draw30(ks) % static_cast<std::uint32_t>(words));
    while (index == other);
    return index;
}

int draw_bit(KeyStream& ks)
{
    return static_cast<int>(draw30(ks) & 1u);
}

CipherDesc* draw_cipher(CipherDesc* desc, KeyStream& ks)
{
    const auto modulo = [&ks](std::uint32_t count) { return static_cast<int>(draw30(ks) % count); };
    desc->words = modulo(30) + 2;
    desc->funcsize = modulo(29) + 3;
    desc->steps = desc->words + modulo(static_cast<std::uint32_t>(128 - desc->words));

    desc->step_list = alloc_array<RoundStep>(static_cast<std::size_t>(desc->steps));
    if (desc->step_list)
        desc->node_list = alloc_array<FuncNode>(static_cast<std::size_t>(desc->funcsize));
    if (!desc->node_list ||
        build_schedule(ks, desc->step_list, desc->steps, desc->words, desc->passes) != 0) {
        free_cipher(desc);
        return nullptr;
    }
    const int rounds = desc->passes * desc->steps;
    desc->K = alloc_array<std::uint32_t>(static_cast<std::size_t>(rounds));
    if (!desc->K) {
        free_cipher(desc);
        return nullptr;
    }
    build_func_tree(ks, desc->node_list, desc->funcsize);
    for (auto& word : desc->P)
        word = draw32(ks);
    for (int i = 0; i < rounds; ++i)
        desc->K[i] = draw32(ks);
    return desc;
}

// The key stream's state would give the whole cipher again: it goes once the
// description is drawn.
CipherDesc* draw_and_forget(CipherDesc* desc, KeyStream& ks)
{
    CipherDesc* drawn = draw_cipher(desc, ks);
    clear_memory(&ks, sizeof ks);
    return drawn;
}

}  // namespace

CipherDesc* derive_cipher(std::FILE* key, std::uint64_t* key_bytes)
{
    if (key_bytes)
        *key_bytes = 0;
    auto* desc = alloc_array<CipherDesc>(1);
    if (!desc)
        return nullptr;  // the key is then not read
    KeyStream ks;
    const std::uint64_t length = seed_from_key(ks, key);
    if (key_bytes)
        *key_bytes = length;
    return draw_and_forget(desc, ks);
}

CipherDesc* derive_cipher_bytes(const unsigned char* key, std::size_t length)
{
    auto* desc = alloc_array<CipherDesc>(1);
    if (!desc)
        return nullptr;
    KeyStream ks;
    seed_from_bytes(ks, key, length);
    return draw_and_forget(desc, ks);
}

void free_cipher(CipherDesc* desc)
{
    if (!desc)
        return;
    core_free(desc->K);
    core_free(desc->step_list);
    core_free(desc->node_list);
    core_free(desc);
}

int least_counter_scan(const int* mix_count, int words, int& p)
{
    int candidate = p;
    for (int n = 1; n < words; ++n) {
        p = (p + 1) % words;
        if (mix_count[p] < mix_count[candidate])
            candidate = p;
    }
    return candidate;
}

int build_schedule(KeyStream& ks, RoundStep* step_list, int steps, int words, int& passes)
{
    int* mix_count = alloc_array<int>(static_cast<std::size_t>(words));
    if (!mix_count)
        return 1;
    const int random_steps = steps - words;
    for (int i = 0; i < random_steps; ++i) {
        RoundStep& st = step_list[i];
        st.target = static_cast<int>(draw30(ks) % static_cast<std::uint32_t>(words));
        st.source = draw_other_index(ks, words, st.target);
        count_step(mix_count, st.target, st.source);
        st.op = draw_bit(ks);
    }
    // Covering steps: each one produces a word that has been produced least
    // often, so that after the pass every word has been produced at least once.
    int p = 0;
    for (int i = random_steps; i < steps; ++i) {
        RoundStep& st = step_list[i];
        st.source = least_counter_scan(mix_count, words, p);
        st.target = draw_other_index(ks, words, st.source);
        count_step(mix_count, st.target, st.source);
        st.op = draw_bit(ks);
    }
    int least = mix_count[0];
    for (int i = 1; i < words; ++i)
        if (mix_count[i] < least)
            least = mix_count[i];
    // least is never 0: each covering step raised one of the least counts.
    passes = 8 / least < 2 ? 2 : 8 / least;
    core_free(mix_count);
    return 0;
}

bool func_depends_on_data(const FuncNode* node_list, int funcsize)
{
    std::uint32_t stand_in[32];
    for (std::uint32_t i = 0; i < 32; ++i)
        stand_in[i] = i * 0x9E3779B9u;
    for (std::uint32_t j = 0; j < 64; ++j) {
        const std::uint32_t k = j * 0x85EBCA6Bu;
        const std::uint32_t a = j * 0xC2B2AE35u + 1u;
        const std::uint32_t b = a ^ (j * 0x27D4EB2Fu + 0x165667B1u);
        if (eval_func(node_list, funcsize, stand_in, k, a) != eval_func(node_list, funcsize, stand_in, k, b))
            return true;
    }
    return false;
}

void build_func_tree(KeyStream& ks, FuncNode* node_list, int funcsize)
{
    // An attempt is drawn again, with the following draws, while no leaf is d
    // or while F comes out independent of d (X(d, d) and S(d, d) are 0).
    for (;;) {
        bool has_data_leaf = false;
        for (int i = 0; i < funcsize; ++i) {
            node_list[i].opcode = static_cast<Opcode>(draw30(ks) % OPERATOR_COUNT);
            node_list[i].leaf = draw_bit(ks);
            has_data_leaf = has_data_leaf || node_list[i].leaf == 1;
        }
        if (has_data_leaf && func_depends_on_data(node_list, funcsize))
            return;
    }
}
