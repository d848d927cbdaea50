#include "driver/diagnostics/debug_tile.h"

#include <string_view>

namespace korvane {
namespace {

std::vector<int8_t> residue_pattern(int32_t rows, int32_t depth, uint64_t step, uint64_t offset) {
  std::vector<int8_t> out(static_cast<size_t>(rows) * static_cast<size_t>(depth));
  for (uint64_t x = 0; x < out.size(); ++x) out[x] = static_cast<int8_t>(static_cast<int32_t>((step * x + offset) % 127) - 63);
  return out;
}

}  // namespace

bool is_wide_debug_backend(const MiningBackend& backend) {
  const std::string_view name = backend.name;
  return name == "ada_sm89" || name == "hopper_sm90" || name == "blackwell_sm120" || name == "blackwell_native_sm120";
}

int32_t debug_geometry_or(DebugGeometryFn slot, int32_t fallback) { return slot != nullptr ? slot() : fallback; }

std::vector<int8_t> debug_operand_a(int32_t rows, int32_t depth) { return residue_pattern(rows, depth, 17, 3); }
std::vector<int8_t> debug_operand_b(int32_t rows, int32_t depth) { return residue_pattern(rows, depth, 29, 11); }

uint32_t debug_dot(const int8_t* a, const int8_t* b, int32_t from, int32_t to) {
  uint32_t sum = 0;
  for (int32_t t = from; t < to; ++t) sum += static_cast<uint32_t>(static_cast<int32_t>(a[t]) * b[t]);
  return sum;
}

}  // namespace korvane
