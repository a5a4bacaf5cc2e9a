/*
 * Checks a cipher description field by field and names the first rule it breaks. broken_invariant
 * tests the sizes first, then the steps and nodes they bound, and last compares the passes with
 * what expected_passes recomputes from the step list.
 */
#include "desc_invariants.h"

#include <algorithm>
#include <vector>

#include "core/cipher_desc_p.h"

namespace test {

// Uses the step indices unchecked and needs at least one word, so on a doubtful description it may
// run only after the range checks of broken_invariant.
int expected_passes(const CipherDesc& desc)
{
    // Replays the counter updates: the count follows the word it belongs to.
    std::vector<int> count(static_cast<std::size_t>(desc.words), 0);
    for (int i = 0; i < desc.steps; ++i) {
        const RoundStep& st = desc.step_list[i];
        ++count[static_cast<std::size_t>(st.source)];
        std::swap(count[static_cast<std::size_t>(st.target)], count[static_cast<std::size_t>(st.source)]);
    }
    const int least = *std::min_element(count.begin(), count.end());
    // A least count of 1 gives 8 passes, 2 gives 4, and 3 or more gives 2. A word whose count
    // stayed 0 gives -1, which no accepted passes value equals.
    return least == 0 ? -1 : std::max(2, 8 / least);
}

std::string broken_invariant(const CipherDesc& desc)
{
    // The order matters: these bounds must hold before the loops below index step_list and
    // node_list.
    if (desc.words < 2 || desc.words > MAX_WORDS)
        return "words " + std::to_string(desc.words);
    if (desc.funcsize < 3 || desc.funcsize > MAX_FUNCSIZE)
        return "funcsize " + std::to_string(desc.funcsize);
    if (desc.steps < desc.words || desc.steps > MAX_STEPS)
        return "steps " + std::to_string(desc.steps);
    if (desc.passes != 2 && desc.passes != 4 && desc.passes != 8)
        return "passes " + std::to_string(desc.passes);
    for (int i = 0; i < desc.steps; ++i) {
        const RoundStep& st = desc.step_list[i];
        if (st.target < 0 || st.target >= desc.words || st.source < 0 || st.source >= desc.words)
            return "step " + std::to_string(i) + " out of range";
        if (st.target == st.source)
            return "step " + std::to_string(i) + " has target = source";
        if (st.op != 0 && st.op != 1)
            return "step " + std::to_string(i) + " op " + std::to_string(st.op);
    }
    bool data_leaf = false;
    for (int i = 0; i < desc.funcsize; ++i) {
        if (desc.node_list[i].opcode < 0 || desc.node_list[i].opcode >= OPERATOR_COUNT)
            return "opcode of entry " + std::to_string(i);
        data_leaf = data_leaf || desc.node_list[i].leaf == 1;
    }
    if (!data_leaf)
        return "no d leaf";
    if (!func_depends_on_data(desc.node_list, desc.funcsize))
        return "F ignores d";
    if (desc.passes != expected_passes(desc))
        return "passes do not follow the counters";
    return {};
}

}  // namespace test
