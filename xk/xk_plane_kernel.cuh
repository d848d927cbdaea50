#pragma once

// Kernel 1 of the xk images, the per-nonce plane kernel: block (x, y) writes
// rows 128x .. 128x + 127 of lane y's noised A plane in the search layout
// (xk_layout.h). Any block size: every loop strides by blockDim.x.
//
// The lane's A is zero except its last tail_bytes bytes, the lane's tail. The
// plane is A noised exactly as the noise operations do it (noise_rule.h) with
// rank 256 and k 4096, all from the lane's a_noise_seed: the left factor rows
// from the left stream, the sparse indices of every column from the right
// stream. Each block derives all 4096 column index pairs itself (16384 stream
// blocks), so blocks need nothing from each other.

#include <cstdint>

#include "csrc/gemm/noise_rule.h"
#include "xk/xk_layout.h"

namespace korvane::xk_kernels {

constexpr int kPlaneRank = 256;
constexpr int kPlaneK = 4096;
constexpr int kPlaneBlockRows = 128;
constexpr int kColumnStreamBlocks = kPlaneRank / 64;  // stream blocks per right-factor column
static_assert(kPlaneRank <= 256, "indices are kept as bytes");

struct PlaneStreams {
  uint32_t key[8];
  uint32_t left[noise::kStreamBlockWords];
  uint32_t right[noise::kStreamBlockWords];
  uint32_t left_length;
  uint32_t right_length;
};

KV_HD PlaneStreams plane_streams(const uint8_t* seed) {
  PlaneStreams s;
  noise::seed_key_words(seed, s.key);
  s.left_length = noise::stream_message(noise::Stream::kLeft, s.left);
  s.right_length = noise::stream_message(noise::Stream::kRight, s.right);
  return s;
}

// The sparse index pair of column j of the right factor.
KV_HD void column_indices(const PlaneStreams& s, int j, uint8_t* idx0, uint8_t* idx1) {
  int8_t column[kPlaneRank];
  for (int b = 0; b < kColumnStreamBlocks; ++b) {
    uint32_t words[noise::kStreamBlockWords];
    noise::stream_block(s.key, s.right, s.right_length, static_cast<uint64_t>(j) * kColumnStreamBlocks + b, words);
    for (uint32_t i = 0; i < noise::kStreamBlockBytes; ++i) {
      column[64 * b + i] = static_cast<int8_t>(noise::stream_block_byte(words, i));
    }
  }
  int16_t i0 = 0;
  int16_t i1 = 0;
  noise::sparse_indices(column, 1, kPlaneRank, &i0, &i1);
  *idx0 = static_cast<uint8_t>(i0);
  *idx1 = static_cast<uint8_t>(i1);
}

__device__ inline void write_plane_rows(const uint8_t* a_seeds, const uint8_t* tails, uint64_t tail_bytes,
                                        uint32_t lanes, uint32_t rows, int8_t* planes, uint64_t plane_bytes) {
  __shared__ int8_t left[kPlaneBlockRows * kPlaneRank];  // (BLK_ROWS, RANK) left factor rows of the block
  __shared__ uint8_t idx0[kPlaneK];
  __shared__ uint8_t idx1[kPlaneK];
  const uint32_t lane = blockIdx.y;
  const uint32_t row0 = blockIdx.x * kPlaneBlockRows;
  if (lane >= lanes || row0 >= rows) return;  // the same for the whole block
  const int threads = static_cast<int>(blockDim.x);
  const int tid = static_cast<int>(threadIdx.x);
  const PlaneStreams s = plane_streams(a_seeds + 32ull * lane);

  for (int j = tid; j < kPlaneK; j += threads) column_indices(s, j, &idx0[j], &idx1[j]);
  constexpr int kLeftBlocks = kPlaneBlockRows * kPlaneRank / 64;
  const uint64_t first_left_block = static_cast<uint64_t>(row0) * kPlaneRank / 64;
  for (int b = tid; b < kLeftBlocks; b += threads) {
    uint32_t words[noise::kStreamBlockWords];
    noise::stream_block(s.key, s.left, s.left_length, first_left_block + b, words);
    for (uint32_t i = 0; i < noise::kStreamBlockBytes; ++i) {
      left[64 * b + i] = static_cast<int8_t>(noise::stream_block_byte(words, i));
    }
  }
  __syncthreads();

  // Lane chunks of the block's units: 8 row units x 128 k units x 32 lanes.
  const uint64_t tail_start = static_cast<uint64_t>(rows) * kPlaneK - tail_bytes;
  const uint8_t* tail = tails + 16ull * lane;
  int8_t* plane = planes + plane_bytes * lane;
  constexpr int kKUnits = kPlaneK / xk_layout::kUnitK;
  constexpr int kChunks = kPlaneBlockRows / xk_layout::kUnitRows * kKUnits * xk_layout::kLanes;
  for (int chunk = tid; chunk < kChunks; chunk += threads) {
    const int l = chunk % xk_layout::kLanes;
    const int k_unit = (chunk / xk_layout::kLanes) % kKUnits;
    const int row_unit = chunk / (xk_layout::kLanes * kKUnits);
    uint32_t out[4] = {0, 0, 0, 0};
    for (int v = 0; v < xk_layout::kLaneBytes; ++v) {
      const int r = row_unit * xk_layout::kUnitRows + xk_layout::unit_row(l, v);  // row in the block
      const int col = k_unit * xk_layout::kUnitK + xk_layout::unit_k(l, v);
      const uint64_t at = static_cast<uint64_t>(row0 + r) * kPlaneK + col;
      const int8_t source = at >= tail_start ? static_cast<int8_t>(tail[at - tail_start]) : int8_t{0};
      const int8_t value = noise::noised_element(source, left[r * kPlaneRank + idx0[col]],
                                                 left[r * kPlaneRank + idx1[col]]);
      out[v / 4] |= static_cast<uint32_t>(static_cast<uint8_t>(value)) << (8 * (v % 4));
    }
    const uint64_t offset = xk_layout::unit_offset(row0 / xk_layout::kUnitRows + row_unit, k_unit, kPlaneK) +
                            static_cast<uint64_t>(xk_layout::kLaneBytes) * l;
    *reinterpret_cast<uint4*>(plane + offset) = make_uint4(out[0], out[1], out[2], out[3]);
  }
}

}  // namespace korvane::xk_kernels
