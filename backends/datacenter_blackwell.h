#pragma once

// The search slots of the datacenter Blackwell tables (blackwell_b200_sm100,
// blackwell_b300_sm103): this program carries no search for compute
// capability 10.x, so each entry writes one line to standard error and aborts
// the process. Every other slot of those tables is a blackwell_native_sm120
// operation.

#include <type_traits>

#include "backends/mining_backend.h"

namespace korvane {

// "<name>: datacenter Blackwell (B200/B300) backend was not built into this
// binary" on standard error, then abort() (SIGABRT; no exit handlers run).
[[noreturn]] void datacenter_blackwell_unavailable(const char* name);

// The four search entries, with the signatures of slots 3 and 4 (mining_backend.h).
std::remove_pointer_t<HeadlessMineRawFn> tovin_blackwell_b200_headless_mine_raw;
std::remove_pointer_t<SparseHeadlessMineRawFn> tovin_blackwell_b200_sparse_headless_mine_raw;
std::remove_pointer_t<HeadlessMineRawFn> tovin_blackwell_b300_headless_mine_raw;
std::remove_pointer_t<SparseHeadlessMineRawFn> tovin_blackwell_b300_sparse_headless_mine_raw;

}  // namespace korvane
