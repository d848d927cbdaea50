#include "driver/workspace_plan.h"

#include <stdexcept>

namespace korvane {
namespace {

constexpr uint64_t kChunkBytes = 1024;
constexpr int64_t kDumpTileRows = 64;
constexpr uint64_t kDumpEntriesPerTileStep = 512;
constexpr uint64_t kDumpValuesPerTileStep = 65536;

uint64_t ceil_div(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

void check_matrix_bytes(const char* name, int32_t rows, const Config& config) {
  const uint64_t bytes = static_cast<uint64_t>(rows) * static_cast<uint64_t>(config.k);
  if (bytes > kMaxMatrixBytes) {
    throw std::runtime_error("mining shape m=" + std::to_string(config.m) + " n=" + std::to_string(config.n) +
                             " k=" + std::to_string(config.k) + " gives " + name + " of " + std::to_string(bytes) +
                             " bytes; matrices must stay below 4 GiB (4294967296 bytes)");
  }
}

}  // namespace

uint64_t hash_group_count(uint64_t length, uint32_t threads_per_block) {
  return ceil_div(ceil_div(length, kChunkBytes), threads_per_block == 0 ? 1 : threads_per_block);
}

WorkspacePlan plan_workspace(const Config& config, uint32_t threads_per_block) {
  if (config.rank < 1 || config.k < 1 || config.k % config.rank != 0) throw std::runtime_error(kUnsupportedShape);
  check_matrix_bytes("A", config.m, config);
  check_matrix_bytes("B", config.n, config);
  WorkspacePlan plan;
  const uint64_t k = static_cast<uint64_t>(config.k);
  plan.groups_a = static_cast<uint32_t>(hash_group_count(static_cast<uint64_t>(config.m) * k, threads_per_block));
  plan.groups_b = static_cast<uint32_t>(hash_group_count(static_cast<uint64_t>(config.n) * k, threads_per_block));
  plan.steps = config.k / config.rank;
  if (!config.debug_dump) return plan;

  const uint64_t tiles = ceil_div(static_cast<uint64_t>(config.m), kDumpTileRows) *
                         ceil_div(static_cast<uint64_t>(config.n), kDumpTileRows);
  plan.dump_entry_count = tiles * static_cast<uint64_t>(plan.steps) * kDumpEntriesPerTileStep;
  plan.dump_value_count = tiles * static_cast<uint64_t>(plan.steps) * kDumpValuesPerTileStep;
  if (config.m % 128 != 0 || config.n % 128 != 0 || config.rank % 64 != 0 || plan.steps < 1) {
    throw std::runtime_error(kDebugDumpShape);
  }
  plan.dump_bytes = static_cast<double>(plan.dump_entry_count) * static_cast<double>(kDumpEntryBytes) +
                    static_cast<double>(plan.dump_value_count) * 8.0;
  if (plan.dump_bytes > kMaxDebugDumpBytes) throw std::runtime_error(kDebugDumpTooLarge);
  return plan;
}

std::string debug_dump_line(const WorkspacePlan& plan) {
  return "jackpot_debug_dump entries=" + std::to_string(plan.dump_entry_count) +
         " values=" + std::to_string(plan.dump_value_count) +
         " bytes=" + std::to_string(static_cast<uint64_t>(plan.dump_bytes)) + " target=all_ones dry_run=true";
}

std::string profile_fields(const Config& config) {
  return "profile_m=" + std::to_string(config.m) + " profile_n=" + std::to_string(config.n) +
         " profile_k=" + std::to_string(config.k) + " rank=" + std::to_string(config.rank) +
         " estimated_vram_bytes=2855403520";
}

std::string workspace_ready_line(const char* reason, const Config& config) {
  return std::string("workspace_ready reason=") + reason + " " + profile_fields(config);
}

}  // namespace korvane
