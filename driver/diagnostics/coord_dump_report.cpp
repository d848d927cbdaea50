#include "driver/diagnostics/coord_dump_report.h"

#include "proof/sm12_candidate_map.h"

#include <algorithm>
#include <set>
#include <stdexcept>
#include <utility>

namespace korvane {
namespace {

constexpr int32_t kWarp = 32;
constexpr int32_t kShownThreads = 8;
constexpr int32_t kShownValues = 64;

std::string limit_error(const char* what, int32_t value, const char* name, int32_t max) {
  return std::string("dump_headless_coords returned invalid ") + what + "=" + std::to_string(value) +
         " for backend " + name + " (max supported by host dump is " + std::to_string(max) + ")";
}

}  // namespace

int32_t checked_coord_threads(const char* backend_name, int32_t values_per_thread, int32_t threads,
                              int32_t default_threads) {
  if (values_per_thread < 0 || values_per_thread > kCoordSlotsPerThread) {
    throw std::runtime_error(limit_error("values_per_thread", values_per_thread, backend_name, kCoordSlotsPerThread));
  }
  if (threads < 1) threads = default_threads;
  if (threads > kCoordMaxThreads) {
    throw std::runtime_error(limit_error("thread count", threads, backend_name, kCoordMaxThreads));
  }
  return threads;
}

int32_t coord_candidate_key(int32_t row, int32_t col) { return row % 32 + 32 * (row / 64) + 64 * (col / 64); }

int32_t coord_sub_tile_key(int32_t row, int32_t col) { return sm12_candidate_owner(row, col); }

int32_t coord_hopper_key(int32_t row, int32_t col) { return (row / 16 * 8 + row % 8) * 4 + col % 8 / 2; }

std::string coord_dump_report(const char* backend_name, int32_t threads, int32_t values_per_thread,
                              const std::vector<uint16_t>& rows, const std::vector<uint16_t>& cols,
                              CoordCandidateKey key) {
  const auto slot = [](int32_t t, int32_t v) { return static_cast<size_t>(t) * kCoordSlotsPerThread + v; };
  std::string out = std::string("backend=") + backend_name + " threads=" + std::to_string(threads) +
                    " values_per_thread=" + std::to_string(values_per_thread) + "\n";
  for (int32_t w = 0; w < threads / kWarp; ++w) {
    std::set<std::pair<int32_t, int32_t>> cells;
    size_t most_keys = 0;
    for (int32_t t = kWarp * w; t < kWarp * (w + 1); ++t) {
      std::set<int32_t> keys;
      for (int32_t v = 0; v < values_per_thread; ++v) {
        const int32_t r = rows[slot(t, v)];
        const int32_t c = cols[slot(t, v)];
        cells.insert({r, c});
        keys.insert(key(r, c));
      }
      most_keys = std::max(most_keys, keys.size());
    }
    out += "warp=" + std::to_string(w) + " coords=" + std::to_string(cells.size());
    if (!cells.empty()) {
      out += " first=" + std::to_string(cells.begin()->first) + "," + std::to_string(cells.begin()->second) +
             " last=" + std::to_string(cells.rbegin()->first) + "," + std::to_string(cells.rbegin()->second);
    }
    out += " max_unique_candidates_per_thread=" + std::to_string(most_keys) + "\n";
  }
  for (int32_t t = 0; t < std::min(threads, kShownThreads); ++t) {
    out += "thread=" + std::to_string(t);
    for (int32_t v = 0; v < std::min(values_per_thread, kShownValues); ++v) {
      out += " (" + std::to_string(rows[slot(t, v)]) + "," + std::to_string(cols[slot(t, v)]) + ")";
    }
    if (values_per_thread > kShownValues) out += " ...";
    out += "\n";
  }
  return out;
}

}  // namespace korvane
