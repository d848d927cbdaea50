#include "backends/search_shape.h"

#include "backends/backend_tables.h"
#include "backends/native_gemm_params.h"
#include "backends/noise_gen_operation.h"
#include "backends/plain_search_shape.h"
#include "backends/tensor_core_tile_shapes.h"
#include "csrc/gemm/tovin_gemm_host.h"

#include <vector>

namespace korvane {
namespace {

// Rows of A and of B per search tile, and the k depth every fold interval
// (rank) must be whole in.
struct SearchTile {
  int rows;
  int cols;
  int depth;
};

constexpr SearchTile tensor_core_tile(const TensorCoreTileShape& s) { return {s.tile_m, s.tile_n, s.tile_k}; }

struct ShapeRule {
  const MiningBackend* backend;
  NoiseRanks noise_ranks;
  SearchTile tile;
};

constexpr SearchTile kPlainTile{headless_search::kTileRows, headless_search::kTileCols, headless_search::kGroupK};
// The Hopper search takes k in slices of 128.
constexpr SearchTile kHopperTile{static_cast<int>(kHopperTileM), static_cast<int>(kHopperTileN), 128};
// The Blackwell-native search (the image and its fallback kernels alike), whose
// operations the datacenter tables reuse.
constexpr SearchTile kNativeTile{kNativeTileM, kNativeTileN, kNativeSliceK};
constexpr NoiseRanks kTwoRanks = NoiseRanks::k64And128;
constexpr NoiseRanks kThreeRanks = NoiseRanks::k64And128And256;

const ShapeRule kRules[] = {
    {&volta_sm70_backend, kTwoRanks, kPlainTile},
    {&turing_sm75_backend, kTwoRanks, tensor_core_tile(kTuringTileShape)},
    {&ampere_sm8x_backend, kThreeRanks, tensor_core_tile(kAmpereTileShape)},
    {&cmp170hx_sm80_backend, kThreeRanks, tensor_core_tile(kCmp170hxTileShape)},
    {&cmp170hx_dp2a_int_backend, kTwoRanks, kPlainTile},
    {&cmp170hx_scalar_int_backend, kTwoRanks, kPlainTile},
    {&ada_sm89_backend, kThreeRanks, tensor_core_tile(kAdaTileShape)},
    {&hopper_sm90_backend, kThreeRanks, kHopperTile},
    {&blackwell_sm120_backend, kThreeRanks, tensor_core_tile(kAdaTileShape)},
    {&blackwell_native_sm120_backend, kThreeRanks, kNativeTile},
    {&blackwell_b200_sm100_backend, kThreeRanks, kNativeTile},
    {&blackwell_b300_sm103_backend, kThreeRanks, kNativeTile},
};

// A rank the noise generator takes and the search's k depth divides.
bool searchable_rank(const ShapeRule& rule, int32_t rank) {
  return noise_rank_accepted(rule.noise_ranks, rank) && rank % rule.tile.depth == 0;
}

// "64, 128 or 256", "128 or 256", ...: the ranks a refusal offers are only
// those the backend can mine.
std::string searchable_ranks(const ShapeRule& rule) {
  std::vector<std::string> ranks;
  for (const int32_t rank : {64, 128, 256}) {
    if (searchable_rank(rule, rank)) ranks.push_back(std::to_string(rank));
  }
  std::string text;
  for (size_t i = 0; i < ranks.size(); ++i) {
    if (i > 0) text += i + 1 == ranks.size() ? " or " : ", ";
    text += ranks[i];
  }
  return text;
}

}  // namespace

std::string backend_shape_refusal(const MiningBackend& backend, int32_t m, int32_t n, int32_t k, int32_t rank) {
  const std::string head = std::string(backend.name) + " cannot search m=" + std::to_string(m) +
                           " n=" + std::to_string(n) + " k=" + std::to_string(k) + " rank=" + std::to_string(rank) +
                           ": ";
  if (m < 1 || n < 1 || k < 1) return head + "m, n and k must be positive";
  for (const ShapeRule& rule : kRules) {
    if (rule.backend != &backend) continue;
    if (!searchable_rank(rule, rank)) return head + "rank must be " + searchable_ranks(rule);
    if (m % rule.tile.rows != 0) return head + "m must be a multiple of " + std::to_string(rule.tile.rows);
    if (n % rule.tile.cols != 0) return head + "n must be a multiple of " + std::to_string(rule.tile.cols);
    break;
  }
  return "";
}

}  // namespace korvane
