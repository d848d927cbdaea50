#include "driver/run_tuning.h"

#include "app/environment.h"
#include "app/whole_number.h"
#include "backends/backend_tables.h"

#include <cstdlib>

namespace korvane {
namespace {

struct ModeRow {
  std::string_view mode;
  int32_t prep_overlap;
  bool priority_overlap;
};

constexpr ModeRow kModes[] = {
    {"overlap-setup", 1, false}, {"overlap-fill", 2, false},  {"overlap-hash", 3, false},
    {"overlap-noise", 4, false}, {"overlap-all", 5, false},   {"priority-overlap", 5, true},
};

}  // namespace

PrepOverlap prep_overlap_for_mode(const std::string& mode_text, bool overlap_prep_switch) {
  PrepOverlap out;
  out.mode_text = mode_text;
  for (const ModeRow& row : kModes) {
    if (mode_text == row.mode) {
      out.prep_overlap = row.prep_overlap;
      out.priority_overlap = row.priority_overlap;
      return out;
    }
  }
  out.prep_overlap = overlap_prep_switch ? kAllPrepSteps : 0;
  out.priority_overlap = false;
  return out;
}

PrepOverlap read_prep_overlap(const MiningBackend& backend) {
  if (&backend != &blackwell_b200_sm100_backend) return PrepOverlap{};
  const std::string mode = env_string("TOVIN_B200_PIPELINE_MODE", "overlap-noise");
  return prep_overlap_for_mode(mode, env_bool("TOVIN_B200_OVERLAP_PREP"));
}

std::string b200_pipeline_mode_word(const PrepOverlap& overlap) {
  if (overlap.prep_overlap == 0) return "serialized_prep";
  if (overlap.priority_overlap) return "priority_overlap";
  return overlap.mode_text;
}

uint32_t env_run_number(const char* name, uint32_t fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  const std::optional<unsigned long long> value = whole_strtoull(text);
  return value ? static_cast<uint32_t>(*value) : fallback;  // no number, or text after it: the fallback
}

IncrementalSwitches read_incremental_switches(bool is_hopper, uint32_t threads_per_block, uint32_t stages,
                                              uint32_t leaves_per_mt_block) {
  IncrementalSwitches out;
  out.hash = env_run_number("TOVIN_INCREMENTAL_HASH", 1) != 0;
  out.keycheck = env_run_number("TOVIN_INCREMENTAL_KEYCHECK", 1) != 0;
  out.verify = env_run_number("TOVIN_INCREMENTAL_VERIFY", 0) != 0;
  const bool subroot_tuning = threads_per_block == 256 && stages == 4 && leaves_per_mt_block == 256;
  out.hash = out.hash && is_hopper && subroot_tuning;
  return out;
}

}  // namespace korvane
