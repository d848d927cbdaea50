#pragma once

// Kernel 3 of the xk images, the search: block (x, y, z), 512 threads, takes
// rows 128x .. 128x + 127 of lane z's A' plane against rows 256y .. 256y + 255
// of B' (both in the search layout, xk_layout.h) and judges every 16 x 16
// sub-tile of that 128 x 256 product tile on its own: the sub-tile's 256 int32
// accumulators run over k = 4096; after every 256 k values their XOR is folded
// into the sub-tile's TileTranscript (proof/transcript.h), and at the end the
// transcript is hashed keyed by lane z's a_noise_seed. A hash at or below the
// target is a hit: the kernel takes the next index of the hit count and, below
// 4096, stores the lane and the code (row / 16) * col_units + column / 16
// there. The count goes on past 4096; nothing is stored beyond.
//
// Work split: 16 warps as 4 x 4; warp (wm, wn) owns rows 32 wm .. 32 wm + 31
// and columns 64 wn .. 64 wn + 63, i.e. 2 x 4 sub-tiles, with 2 x 8 tiles of
// mma.sync m16n8k32 (the instruction layer's SM80_16x8x32_S32S8S8S32_TN atom,
// whose layouts are CuTe's traits): 64 accumulator
// registers per thread. Per 32-value k step a warp loads 2 A units and 4 B
// units straight from global memory (one 16-byte load per lane and unit: the
// layout stores each lane's fragment contiguously, so no shared memory or
// ldmatrix is needed) and issues 16 MMAs. At each fold a warp XORs each
// sub-tile's 8 values per lane and reduces them over the warp with shuffles.
//
// Design target: the tensor pipe. Per k step a warp issues 16 MMAs against 6
// vector loads and their address arithmetic; the fold adds about 100
// instructions per 128 MMAs, and the final hash one BLAKE3 compression per
// sub-tile. With four warps per scheduler the loads of one warp hide behind
// the MMAs of the others, so the MMA pipe, not issue slots or loads, limits
// the main loop on compute capability 8.6, 8.9 and 12.0:
// Design target (procstage3): MMA pipe, 90% of peak.
// Design target (blockproc3): MMA pipe, 90% of peak.

#include <cstdint>

#include "proof/transcript.h"
#include "xk/xk_kernel_params.h"
#include "xk/xk_layout.h"

#include "ptx/cute_atoms.cuh"

namespace korvane::xk_kernels {

constexpr int kSearchThreads = 512;
constexpr int kSearchWarps = kSearchThreads / 32;
constexpr int kSearchBlockRows = 128;
constexpr int kSearchBlockCols = 256;
constexpr int kSearchK = 4096;
constexpr int kFoldK = 256;
constexpr int kStepK = xk_layout::kUnitK;                  // 32 k values per MMA
constexpr int kStepsPerFold = kFoldK / kStepK;             // 8
constexpr int kFolds = kSearchK / kFoldK;                  // 16
constexpr int kWarpRowUnits = 2;                           // 32 rows per warp
constexpr int kWarpColUnits = 4;                           // 64 columns per warp
constexpr int kSubTileRows = kSearchBlockRows / xk_layout::kUnitRows;  // 8
constexpr int kSubTileCols = kSearchBlockCols / xk_layout::kUnitRows;  // 16
constexpr int kSubTiles = kSubTileRows * kSubTileCols;                 // 128
constexpr int kTranscriptStride = kTranscriptWords + 1;                // padded against bank conflicts
static_assert(kSearchWarps * kWarpRowUnits * kWarpColUnits == kSubTiles, "every sub-tile has one warp");
static_assert(kSubTileRows / kWarpRowUnits * (kSubTileCols / kWarpColUnits) == kSearchWarps);
static_assert(kSubTiles <= kSearchThreads, "one thread hashes each sub-tile");
static_assert(kFolds <= static_cast<int>(kTranscriptWords), "every fold has its own word");

// The code of a sub-tile whose first row and column are row and col.
KV_HD uint32_t hit_code(uint64_t row, uint64_t col, uint64_t col_units) {
  return static_cast<uint32_t>((row / xk_layout::kUnitRows) * col_units + col / xk_layout::kUnitRows);
}

__device__ __forceinline__ uint32_t warp_xor_all(uint32_t x) {
  KV_UNROLL for (int d = 16; d > 0; d >>= 1) x ^= __shfl_xor_sync(0xffffffffu, x, d);
  return x;
}

// Appends a hit; the count always grows, the arrays only below their capacity.
__device__ __forceinline__ void append_hit(uint32_t* hit_count, uint32_t* hit_lanes, uint32_t* hit_codes,
                                           uint32_t lane, uint32_t code) {
  const uint32_t index = atomicAdd(hit_count, 1u);
  if (index < kXkHitCapacity) {
    hit_lanes[index] = lane;
    hit_codes[index] = code;
  }
}

__device__ inline void search_block(const int8_t* planes, const int8_t* b, uint64_t row_units, uint64_t col_units,
                                    const uint8_t* seeds, uint64_t seed_count, const uint32_t* target,
                                    uint32_t* hit_count, uint32_t* hit_lanes, uint32_t* hit_codes) {
  __shared__ uint32_t transcripts[kSubTiles * kTranscriptStride];  // (SUB_TILES, WORDS + 1)
  const uint64_t lane_z = blockIdx.z;
  const uint64_t rows = row_units * xk_layout::kUnitRows;
  const uint64_t cols = col_units * xk_layout::kUnitRows;
  const uint64_t row0 = static_cast<uint64_t>(blockIdx.x) * kSearchBlockRows;
  const uint64_t col0 = static_cast<uint64_t>(blockIdx.y) * kSearchBlockCols;
  // Blocks outside the operands (a grid larger than they are) do nothing.
  if (lane_z >= seed_count || row0 + kSearchBlockRows > rows || col0 + kSearchBlockCols > cols) return;

  const int tid = static_cast<int>(threadIdx.x);
  for (int i = tid; i < kSubTiles * kTranscriptStride; i += kSearchThreads) transcripts[i] = 0;

  const int warp = tid / 32;
  const int lane = tid % 32;
  const int wm = warp % (kSubTileRows / kWarpRowUnits);
  const int wn = warp / (kSubTileRows / kWarpRowUnits);
  const int8_t* plane = planes + lane_z * rows * kSearchK;
  const int8_t* a_units[kWarpRowUnits];  // this lane's 16 bytes of k unit 0 of each row unit
  const int8_t* b_units[kWarpColUnits];
  KV_UNROLL for (int i = 0; i < kWarpRowUnits; ++i) {
    a_units[i] = plane + xk_layout::unit_offset(row0 / 16 + kWarpRowUnits * wm + i, 0, kSearchK) + 16 * lane;
  }
  KV_UNROLL for (int j = 0; j < kWarpColUnits; ++j) {
    b_units[j] = b + xk_layout::unit_offset(col0 / 16 + kWarpColUnits * wn + j, 0, kSearchK) + 16 * lane;
  }
  uint32_t acc[kWarpRowUnits][kWarpColUnits][2][4] = {};  // (ROW_UNIT, COL_UNIT, N8, MMA_C)
  __syncthreads();

  KV_UNROLL_ONCE for (int fold = 1; fold <= kFolds; ++fold) {
    KV_UNROLL for (int step = 0; step < kStepsPerFold; ++step) {
      const int64_t at = static_cast<int64_t>((fold - 1) * kStepsPerFold + step) * xk_layout::kUnitBytes;
      uint4 a[kWarpRowUnits];
      uint4 bq[kWarpColUnits];
      KV_UNROLL for (int i = 0; i < kWarpRowUnits; ++i) a[i] = __ldg(reinterpret_cast<const uint4*>(a_units[i] + at));
      KV_UNROLL for (int j = 0; j < kWarpColUnits; ++j) bq[j] = __ldg(reinterpret_cast<const uint4*>(b_units[j] + at));
      KV_UNROLL for (int i = 0; i < kWarpRowUnits; ++i) {
        KV_UNROLL for (int j = 0; j < kWarpColUnits; ++j) {
          uint32_t* c0 = acc[i][j][0];
          uint32_t* c1 = acc[i][j][1];
          // Unit rows 0..7 take the lane's words 0 and 2, rows 8..15 words 1 and 3.
          ptx::SM80_16x8x32_S32S8S8S32_TN::fma(c0[0], c0[1], c0[2], c0[3], a[i].x, a[i].y, a[i].z, a[i].w, bq[j].x,
                                               bq[j].z, c0[0], c0[1], c0[2], c0[3]);
          ptx::SM80_16x8x32_S32S8S8S32_TN::fma(c1[0], c1[1], c1[2], c1[3], a[i].x, a[i].y, a[i].z, a[i].w, bq[j].y,
                                               bq[j].w, c1[0], c1[1], c1[2], c1[3]);
        }
      }
    }
    KV_UNROLL for (int i = 0; i < kWarpRowUnits; ++i) {
      KV_UNROLL for (int j = 0; j < kWarpColUnits; ++j) {
        uint32_t x = 0;
        KV_UNROLL for (int v = 0; v < 8; ++v) x ^= acc[i][j][v / 4][v % 4];
        x = warp_xor_all(x);
        if (lane == i * kWarpColUnits + j) {
          const int sub = (kWarpRowUnits * wm + i) * kSubTileCols + kWarpColUnits * wn + j;
          fold_transcript(&transcripts[sub * kTranscriptStride], static_cast<uint32_t>(fold), x);
        }
      }
    }
  }
  __syncthreads();

  if (tid < kSubTiles) {
    uint32_t key[8];
    uint32_t goal[8];
    uint32_t words[kTranscriptWords];
    uint32_t hash[8];
    blake3::load_words_le(seeds + 32 * lane_z, key, 8);
    KV_UNROLL for (int w = 0; w < 8; ++w) goal[w] = target[w];
    KV_UNROLL for (int w = 0; w < static_cast<int>(kTranscriptWords); ++w) {
      words[w] = transcripts[tid * kTranscriptStride + w];
    }
    transcript_hash_words(words, key, hash);
    if (meets_target(hash, goal)) {
      const uint64_t row = row0 + static_cast<uint64_t>(tid / kSubTileCols) * xk_layout::kUnitRows;
      const uint64_t col = col0 + static_cast<uint64_t>(tid % kSubTileCols) * xk_layout::kUnitRows;
      append_hit(hit_count, hit_lanes, hit_codes, static_cast<uint32_t>(lane_z), hit_code(row, col, col_units));
    }
  }
}

}  // namespace korvane::xk_kernels
