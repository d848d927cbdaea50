#pragma once

// Tuning of one mining run read from TOVIN_ variables once per run: how much of
// the next attempt's preparation the pipelined loops overlap with the current
// search (datacenter Blackwell only), and the switches of the incremental root
// of A.

#include "backends/mining_backend.h"

#include <cstdint>
#include <string>

namespace korvane {

// PrepSteps of the next attempt that may run while the current one mines (5 = all).
inline constexpr int32_t kAllPrepSteps = 5;

struct PrepOverlap {
  int32_t prep_overlap = kAllPrepSteps;
  bool priority_overlap = false;  // mining and aux streams at the device's least priority
  std::string mode_text;          // TOVIN_B200_PIPELINE_MODE as read ("" on other backends)
};

// On the blackwell_b200_sm100 table from TOVIN_B200_PIPELINE_MODE (default
// "overlap-noise") and, for an unknown mode, TOVIN_B200_OVERLAP_PREP; every other
// backend gets all steps without reading the environment.
PrepOverlap read_prep_overlap(const MiningBackend& backend);

// The pure table behind read_prep_overlap for the B200 backend.
PrepOverlap prep_overlap_for_mode(const std::string& mode_text, bool overlap_prep_switch);

// The "b200_pipeline_mode=" value logged on the B200 backend.
std::string b200_pipeline_mode_word(const PrepOverlap& overlap);

// A TOVIN_ number as the run reads it: unset or empty gives fallback; else
// strtoul base 10, which must read the whole value (else fallback), and its low
// 32 bits.
uint32_t env_run_number(const char* name, uint32_t fallback);

struct IncrementalSwitches {
  bool hash = true;      // TOVIN_INCREMENTAL_HASH
  bool keycheck = true;  // TOVIN_INCREMENTAL_KEYCHECK
  bool verify = false;   // TOVIN_INCREMENTAL_VERIFY
};

// The three switches (0 off, any other number on). The incremental root exists
// only for the Hopper backend with the stored-subroot tuning (256 threads,
// 4 stages, 256 leaves), so the hash switch is off for anything else.
IncrementalSwitches read_incremental_switches(bool is_hopper, uint32_t threads_per_block, uint32_t stages,
                                              uint32_t leaves_per_mt_block);

}  // namespace korvane
