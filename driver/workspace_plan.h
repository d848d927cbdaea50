#pragma once

// The checks and sizes of a mining shape, worked out before any workspace
// buffer is touched: a refused shape leaves the previous workspace and debug
// dump buffers as they were.

#include "app/config.h"

#include <cstdint>
#include <string>

namespace korvane {

inline constexpr const char kUnsupportedShape[] = "unsupported mining k/rank shape";
inline constexpr const char kDebugDumpShape[] =
    "--debug-dump requires m,n multiples of 128, k multiple of rank, and rank multiple of 64";
inline constexpr const char kDebugDumpTooLarge[] =
    "--debug-dump buffer would exceed 1.5 GiB; use a smaller fixture such as --m 2048 --n 2048 --k 1024 --rank 128";

// The tensor hash takes lengths of at most 2^32 - 1 bytes.
inline constexpr uint64_t kMaxMatrixBytes = 0xFFFFFFFFull;
inline constexpr double kMaxDebugDumpBytes = 1610612736.0;  // 1.5 GiB
inline constexpr uint64_t kDumpEntryBytes = 28;              // TovinHeadlessJackpotDumpEntry

struct WorkspacePlan {
  uint32_t groups_a = 0;  // tensor-hash groups of A: ceil(ceil(m*k / 1024) / T)
  uint32_t groups_b = 0;
  int32_t steps = 0;      // k / rank
  uint64_t dump_entry_count = 0;  // 0 without --debug-dump
  uint64_t dump_value_count = 0;
  double dump_bytes = 0.0;        // entries * 28 + values * 8
};

// Throws std::runtime_error for a shape a workspace cannot hold: the k/rank
// text, a matrix of 4 GiB or more (named with its shape), and with --debug-dump
// the two dump texts. T = threads per block of the run's tensor-hash tuning.
WorkspacePlan plan_workspace(const Config& config, uint32_t threads_per_block);

// The DEBUG line of the dump sizes.
std::string debug_dump_line(const WorkspacePlan& plan);

// "profile_m=M profile_n=N profile_k=K rank=R estimated_vram_bytes=2855403520";
// the estimate is a fixed text whatever the shape.
std::string profile_fields(const Config& config);

// The INFO line after a workspace was built for the Config's shape.
std::string workspace_ready_line(const char* reason, const Config& config);

// Groups of T chunks of 1024 bytes over a length: ceil(ceil(len / 1024) / T).
uint64_t hash_group_count(uint64_t length, uint32_t threads_per_block);

}  // namespace korvane
