#include "xk/xk_resolve.h"

#include <cuda_runtime.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "app/cuda_check.h"
#include "app/environment.h"
#include "proof/sm12_candidate_map.h"
#include "proof/tile_transcript.h"

namespace korvane {
namespace {

uint32_t word7(const Hash32& h) {
  uint32_t w = 0;
  std::memcpy(&w, h.data() + 28, 4);
  return w;
}

// The copies of one call and the gathered rows of the sub-tile under test.
class TileCopies {
 public:
  TileCopies(const int8_t* a_noised, const int8_t* b_noised, const uint8_t* key, const uint32_t* target,
             int32_t tile_row, int32_t tile_col, size_t k)
      : k_(k), a_(kSm12TileRows * k), b_(kSm12TileColumns * k), a_rows_(kSm12CandidateRows * k),
        b_rows_(kSm12CandidateColumns * k) {
    const size_t a_start = static_cast<size_t>(tile_row) * kSm12TileRows * k;
    const size_t b_start = static_cast<size_t>(tile_col) * kSm12TileColumns * k;
    check_cuda(cudaMemcpy(a_.data(), a_noised + a_start, a_.size(), cudaMemcpyDeviceToHost), "gemm resolve copy A tile");
    check_cuda(cudaMemcpy(b_.data(), b_noised + b_start, b_.size(), cudaMemcpyDeviceToHost), "gemm resolve copy B tile");
    check_cuda(cudaMemcpy(key_.data(), key, key_.size(), cudaMemcpyDeviceToHost), "gemm resolve copy key");
    check_cuda(cudaMemcpy(target_.data(), target, target_.size(), cudaMemcpyDeviceToHost), "gemm resolve copy target");
    indices_.rows.resize(kSm12CandidateRows);
    indices_.cols.resize(kSm12CandidateColumns);
    for (int i = 0; i < kSm12CandidateRows; ++i) indices_.rows[i] = static_cast<uint64_t>(i);
    for (int i = 0; i < kSm12CandidateColumns; ++i) indices_.cols[i] = static_cast<uint64_t>(i);
  }

  // The hash of the sub-tile of candidate h (its rows and columns in order).
  Hash32 hash_of(uint32_t h, uint32_t rank) {
    for (int r = 0; r < kSm12CandidateRows; ++r) {
      const size_t row = static_cast<size_t>(sm12_candidate_row(static_cast<int>(h), r * kSm12CandidateColumns));
      std::copy_n(a_.begin() + row * k_, k_, a_rows_.begin() + r * k_);
    }
    for (int c = 0; c < kSm12CandidateColumns; ++c) {
      const size_t col = static_cast<size_t>(sm12_candidate_column(static_cast<int>(h), c));
      std::copy_n(b_.begin() + col * k_, k_, b_rows_.begin() + c * k_);
    }
    return compute_tile_transcript(a_rows_, b_rows_, indices_, key_, static_cast<uint32_t>(k_), rank);
  }

  const Hash32& target() const { return target_; }

 private:
  size_t k_;
  std::vector<uint8_t> a_, b_, a_rows_, b_rows_;
  Hash32 key_{};
  Hash32 target_{};
  OpeningIndices indices_;
};

// The candidate number of sub-tile (u, v), v even.
uint32_t candidate_of(int u, int v) { return static_cast<uint32_t>(sm12_candidate_owner(u, v)); }

}  // namespace

OpeningIndices xk_resolve_jackpot(const int8_t* a_noised, const int8_t* b_noised, const uint8_t* key,
                                  const uint32_t* target, int32_t tile_row, int32_t tile_col, const Config& config,
                                  uint32_t hint) {
  const int64_t row_tiles = config.m / kSm12TileRows;
  const int64_t col_tiles = config.n / kSm12TileColumns;
  if (config.k <= 0 || config.rank <= 0 || tile_row < 0 || tile_col < 0 || tile_row >= row_tiles ||
      tile_col >= col_tiles) {
    return {};
  }
  TileCopies tile(a_noised, b_noised, key, target, tile_row, tile_col, static_cast<size_t>(config.k));
  const uint32_t rank = static_cast<uint32_t>(config.rank);
  uint32_t best_hi = 0xFFFFFFFFu;
  auto hit = [&](uint32_t h, OpeningIndices& out) {
    const Hash32 hash = tile.hash_of(h, rank);
    best_hi = std::min(best_hi, word7(hash));
    if (!hash_meets_target(hash, tile.target())) return false;
    for (int c = 0; c < kSm12CandidateCells; c += kSm12CandidateColumns) {
      out.rows.push_back(static_cast<uint64_t>(tile_row) * kSm12TileRows + sm12_candidate_row(static_cast<int>(h), c));
    }
    for (int c = 0; c < kSm12CandidateColumns; ++c) {
      out.cols.push_back(static_cast<uint64_t>(tile_col) * kSm12TileColumns +
                         sm12_candidate_column(static_cast<int>(h), c));
    }
    out.kernel_hash = hash;
    return true;
  };

  OpeningIndices found;
  if (hint <= 255 && hit(hint, found)) return found;
  for (int u = 0; u < 16; ++u) {
    for (int v = 0; v < 32; v += 2) {
      if (hit(candidate_of(u, v), found)) return found;
    }
  }
  if (env_present("TOVIN_XK_RESOLVE_DBG")) {
    std::fprintf(stderr, "[xk-resolve] MISS tcm=%d tcn=%d best_hi=%08x target_hi=%08x\n", tile_row, tile_col,
                 best_hi, word7(tile.target()));
  }
  return {};
}

}  // namespace korvane
