// The groups of independent steps against a brute-force check of the
// dependencies between every pair of rounds, and a block encrypted group by
// group, slot by slot, against the reference E.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <set>
#include <vector>

#include "core/block_transform.h"
#include "engine/compiler/step_groups.h"
#include "tests/support/hand_desc.h"
#include "tests/support/test_support.h"

namespace {

constexpr std::uint32_t SEED = 0x5EED0026u;

bool share_a_word(const RoundStep& x, const RoundStep& y)
{
    return x.target == y.target || x.target == y.source || x.source == y.target || x.source == y.source;
}

// Every property of the grouping, each checked from the description alone.
void expect_valid_groups(const CipherDesc& desc, bool lane_by_slot)
{
    auto groups = std::make_unique<StepGroups>();
    group_steps(desc, lane_by_slot, *groups);
    const int rounds = desc.passes * desc.steps;
    ASSERT_EQ(groups->rounds, rounds);
    ASSERT_EQ(groups->start[0], 0);
    ASSERT_EQ(groups->start[groups->count], rounds);

    // Each round exactly once; each group of 1 to 8 steps in round order.
    std::vector<int> group_of(static_cast<std::size_t>(rounds), -1);
    for (int g = 0; g < groups->count; ++g) {
        const int size = groups->start[g + 1] - groups->start[g];
        ASSERT_GE(size, 1);
        ASSERT_LE(size, GROUP_LANES);
        std::set<int> lanes;
        for (int i = groups->start[g]; i < groups->start[g + 1]; ++i) {
            const int r = groups->step[i].round;
            ASSERT_GE(r, 0);
            ASSERT_LT(r, rounds);
            ASSERT_EQ(group_of[static_cast<std::size_t>(r)], -1) << "round " << r << " twice";
            group_of[static_cast<std::size_t>(r)] = g;
            if (i > groups->start[g]) {
                ASSERT_LT(groups->step[i - 1].round, r);
            }
            lanes.insert(step_lane(groups->step[i]));
        }
        if (lane_by_slot) {
            EXPECT_EQ(static_cast<int>(lanes.size()), size) << "two steps in one lane, group " << g;
        }
    }

    // Every pair of rounds that share a word keeps its order.
    for (int i = 0; i < rounds; ++i)
        for (int j = i + 1; j < rounds; ++j)
            if (share_a_word(desc.step_list[i % desc.steps], desc.step_list[j % desc.steps])) {
                ASSERT_LT(group_of[static_cast<std::size_t>(i)], group_of[static_cast<std::size_t>(j)])
                    << "rounds " << i << " and " << j;
            }

    // The slots, followed round by round in the order of E.
    std::vector<int> slot(static_cast<std::size_t>(desc.words));
    for (int w = 0; w < desc.words; ++w)
        slot[static_cast<std::size_t>(w)] = w;
    std::vector<const GroupedStep*> by_round(static_cast<std::size_t>(rounds));
    for (int i = 0; i < rounds; ++i)
        by_round[static_cast<std::size_t>(groups->step[i].round)] = &groups->step[i];
    for (int r = 0; r < rounds; ++r) {
        const RoundStep& st = desc.step_list[r % desc.steps];
        const GroupedStep& g = *by_round[static_cast<std::size_t>(r)];
        ASSERT_EQ(g.read_slot, slot[static_cast<std::size_t>(st.target)]) << "round " << r;
        ASSERT_EQ(g.mixed_slot, slot[static_cast<std::size_t>(st.source)]) << "round " << r;
        ASSERT_EQ(g.op, st.op);
        std::swap(slot[static_cast<std::size_t>(st.target)], slot[static_cast<std::size_t>(st.source)]);
    }
    for (int w = 0; w < desc.words; ++w)
        ASSERT_EQ(groups->final_slot[w], slot[static_cast<std::size_t>(w)]);

    // A block encrypted group by group: every F of a group from the slots as
    // the group found them, then the mixes.
    std::mt19937 rng(SEED + static_cast<std::uint32_t>(rounds));
    std::vector<std::uint32_t> plain(static_cast<std::size_t>(desc.words));
    for (auto& w : plain)
        w = rng();
    std::vector<std::uint32_t> want = plain, slots = plain;
    E(desc, want.data());
    for (int g = 0; g < groups->count; ++g) {
        std::vector<std::uint32_t> f;
        for (int i = groups->start[g]; i < groups->start[g + 1]; ++i) {
            const GroupedStep& s = groups->step[i];
            f.push_back(F(desc, desc.K[s.round], slots[static_cast<std::size_t>(s.read_slot)]));
        }
        for (int i = groups->start[g]; i < groups->start[g + 1]; ++i) {
            const GroupedStep& s = groups->step[i];
            std::uint32_t& x = slots[static_cast<std::size_t>(s.mixed_slot)];
            const std::uint32_t fi = f[static_cast<std::size_t>(i - groups->start[g])];
            x = s.op ? x ^ fi : x + fi;
        }
    }
    for (int w = 0; w < desc.words; ++w)
        ASSERT_EQ(slots[static_cast<std::size_t>(groups->final_slot[w])], want[static_cast<std::size_t>(w)])
            << "word " << w;
}

TEST(StepGroups, DerivedKeysKeepEveryDependency)
{
    std::mt19937 rng(SEED);
    for (int i = 0; i < 150; ++i) {
        const auto desc = test::derive(test::random_bytes(rng, 1 + rng() % 200));
        for (const bool lane_by_slot : {false, true}) {
            SCOPED_TRACE(testing::Message() << "key " << i << ", lanes by slot " << lane_by_slot);
            expect_valid_groups(*desc, lane_by_slot);
            if (HasFatalFailure())
                return;
        }
    }
}

// Hand-made pass lists: the smallest block, a chain where every step needs
// the one before, steps that are all independent (more than eight of them),
// and steps whose mixed slots agree modulo 8.
TEST(StepGroups, HandMadeStepLists)
{
    struct Case {
        const char* name;
        int words;
        std::vector<RoundStep> steps;
        int groups_free;     // groups without the lane rule
        int groups_by_slot;  // with it
    };
    const std::vector<FuncNode> nodes = {{OP_X, 1}, {OP_A, 0}, {OP_X, 0}};
    std::vector<RoundStep> disjoint, aliased;
    for (int i = 0; i < 10; ++i)
        disjoint.push_back({2 * i, 2 * i + 1, i % 2});
    // Mixed slots 0, 8, 16, 24 (lane 0) and their read slots 1, 9, 17, 25.
    for (int i = 0; i < 4; ++i)
        aliased.push_back({8 * i + 1, 8 * i, 0});
    const Case cases[] = {
        {"two words", 2, {{0, 1, 0}, {1, 0, 1}}, 4, 4},
        {"chain", 4, {{0, 1, 0}, {1, 2, 1}, {2, 3, 0}, {3, 0, 1}}, 8, 8},
        // 10 independent steps: 8 and 2, then the second pass fills the
        // second group and 4 go into a third. By slot, the first pass's
        // mixed slots are odd (lanes 1, 3, 5, 7, twice over), the second
        // pass's even: 4 + 4 + 2, then 4 + 4 + 2 over the groups 1 to 3.
        {"ten disjoint", 20, disjoint, 3, 4},
        // Four steps with their mixed slots in lane 0: one group a pass
        // without the rule, four with it in the first pass; in the second
        // the mixed slots are in lane 1 and each step joins the group after
        // its first.
        {"one lane", 26, aliased, 2, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::HandDesc h(c.words, 2, c.steps, nodes);
        expect_valid_groups(h.desc, false);
        expect_valid_groups(h.desc, true);
        auto groups = std::make_unique<StepGroups>();
        group_steps(h.desc, false, *groups);
        EXPECT_EQ(groups->count, c.groups_free);
        group_steps(h.desc, true, *groups);
        EXPECT_EQ(groups->count, c.groups_by_slot);
    }
}

}  // namespace
