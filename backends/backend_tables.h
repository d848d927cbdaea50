#pragma once

// The twelve backend tables. Each is defined in its own file under tables/,
// constant-initialised (no start-up code) and alive for the whole process.
//
// A later module fills a slot by declaring its host entry point in its own
// header, including that header in the table's file and replacing the slot's
// nullptr with the function (or with an entry adapter defined beside it).

#include "backends/mining_backend.h"

#include <array>

namespace korvane {

extern const MiningBackend volta_sm70_backend;
extern const MiningBackend turing_sm75_backend;
extern const MiningBackend ampere_sm8x_backend;
extern const MiningBackend cmp170hx_sm80_backend;
extern const MiningBackend cmp170hx_dp2a_int_backend;
extern const MiningBackend cmp170hx_scalar_int_backend;
extern const MiningBackend ada_sm89_backend;
extern const MiningBackend hopper_sm90_backend;
extern const MiningBackend blackwell_sm120_backend;
extern const MiningBackend blackwell_native_sm120_backend;
extern const MiningBackend blackwell_b200_sm100_backend;
extern const MiningBackend blackwell_b300_sm103_backend;

inline constexpr int kMiningBackendCount = 12;

// Every table, in the order above.
const std::array<const MiningBackend*, kMiningBackendCount>& all_mining_backends();

}  // namespace korvane
