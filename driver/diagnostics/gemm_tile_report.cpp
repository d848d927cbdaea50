#include "driver/diagnostics/gemm_tile_report.h"

#include "driver/diagnostics/debug_tile.h"

#include <stdexcept>

namespace korvane {

void check_gemm_tile_depth(int32_t k) {
  if (k < 1 || k % 64 != 0) throw std::runtime_error("--debug-gemm-tile requires --k multiple of 64");
}

std::string gemm_tile_report(int32_t k, int32_t tile_m, int32_t tile_n, const std::vector<int8_t>& a,
                             const std::vector<int8_t>& b, const std::vector<int32_t>& c,
                             const std::vector<int32_t>& counts) {
  int64_t mismatches = 0;
  int64_t bad_counts = 0;
  int32_t first_i = -1;
  int32_t first_j = -1;
  int32_t gpu = 0;
  int32_t cpu = 0;
  int32_t count = 0;
  for (int32_t i = 0; i < tile_m; ++i) {
    for (int32_t j = 0; j < tile_n; ++j) {
      const size_t cell = static_cast<size_t>(i) * tile_n + j;
      if (counts[cell] != 1) ++bad_counts;
      const int32_t want = static_cast<int32_t>(
          debug_dot(a.data() + static_cast<size_t>(i) * k, b.data() + static_cast<size_t>(j) * k, 0, k));
      if (c[cell] == want) continue;
      if (mismatches++ == 0) {
        first_i = i;
        first_j = j;
        gpu = c[cell];
        cpu = want;
        count = counts[cell];
      }
    }
  }
  std::string out = "debug_gemm_tile k=" + std::to_string(k) + " mismatches=" + std::to_string(mismatches) +
                    " bad_counts=" + std::to_string(bad_counts);
  if (mismatches != 0 || bad_counts != 0) {
    out += " first=(" + std::to_string(first_i) + "," + std::to_string(first_j) + ") gpu=" + std::to_string(gpu) +
           " cpu=" + std::to_string(cpu) + " count=" + std::to_string(count);
  }
  return out + "\n";
}

}  // namespace korvane
