// The table inside the seeding, for the tests that check it on its own.
#pragma once

#include <cstdint>

// The seeding step a = a * 22695477 + 1 applied c times is itself a
// multiply-add a * multiplier + increment; entry c of this table holds both.
struct SeedStepPower {
    std::uint32_t multiplier;
    std::uint32_t increment;
};
const SeedStepPower* seed_step_powers();  // 256 entries, for c = 0..255
