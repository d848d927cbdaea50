#pragma once

// The native-exact rank-tile check ("--debug-native-exact-rank-tile"), its
// host side: the tile geometry, the candidates the native search mines,
// their starting transcripts, and the CPU reference that the two exact
// kernels (one rank step, a 4096-deep sequence and the full tile) and the
// backend's debug GEMM are compared with.

#include "backends/mining_backend.h"

#include <cstdint>
#include <string>
#include <vector>

namespace korvane {

inline constexpr int32_t kNativeExactFullDepth = 4096;
inline constexpr int32_t kNativeExactStepIndex = 3;  // transcript index of the one-step launches

struct NativeExactGeometry {
  int32_t tile_m = 128;
  int32_t tile_n = 256;
  int32_t tile_k = 128;
  int32_t col_group = 64;
  int32_t candidates = 0;  // the tile's 256 sub-tiles of 8 x 16 cells, those the native search mines
  int32_t full_steps = 0;  // 4096 / tile_k
};

// From the backend's geometry slots (defaults 128, 256, 128, 64); throws
// std::runtime_error "blackwell-native exact debug received invalid tile
// geometry" unless the tile is 128 x 256 (the native search's), tile_k and
// the column group are at least 1 and tile_n is a multiple of the column group.
NativeExactGeometry native_exact_geometry(const MiningBackend& backend);

// C x 16 starting words: word x is (73244475 x - 1640531527) mod 2^32.
std::vector<uint32_t> native_exact_start_words(int32_t candidates);

// What the device produced, copied back.
struct NativeExactOutputs {
  std::vector<uint32_t> hashes;             // one step, debug_rank_tile: C
  std::vector<uint32_t> transcript;         // C x 16
  std::vector<uint32_t> owner_hashes;       // one step, owner_debug_rank_tile: C
  std::vector<uint32_t> owner_transcript;   // C x 16
  std::vector<int32_t> backend_c;           // debug_gemm_tile: tile_m x tile_n
  std::vector<int32_t> backend_counts;      // tile_m x tile_n
  std::vector<uint32_t> sequence_transcript;  // after the full_steps owner launches: C x 16
  std::vector<uint32_t> full_tile_transcript;  // owner_debug_full_tile: C x 16
  std::vector<uint32_t> full_tile_hashes;      // C
};

// The "debug_native_exact_rank_tile ..." line (with its newline): the outputs
// against the CPU reference of the test operands.
std::string native_exact_report(const NativeExactGeometry& g, const NativeExactOutputs& out);

// The CPU reference, for the report and for tests: candidate c's XOR of the
// 128 dot products of its 8 x 16 sub-tile (proof/sm12_candidate_map.h) over
// [from, to) of operands of row pitch depth.
uint32_t native_exact_candidate_xor(const std::vector<int8_t>& a, const std::vector<int8_t>& b, int32_t depth,
                                    int32_t c, int32_t from, int32_t to);

}  // namespace korvane
