// The native-exact debug module: single-tile reference kernels of the
// Blackwell-native search geometry for the native-exact rank-tile check of
// the mining driver. Each works on one 128 x 256 tile of A'·B'ᵀ (rows
// tile_row * 128 .., columns tile_col * 256 ..) and on its 256 owners, the
// 8 x 16 sub-tiles the native search mines (owner c is candidate c of
// proof/sm12_candidate_map.h). For every owner a kernel writes the XOR of its
// 128 dot products over a k range (hashes) and the owner's 16 transcript
// words with one word folded by that XOR (proof/transcript.h's rule).
//
//   debug_rank_tile_kernel         one block of 256 threads: the tile's
//       product over k_offset .. + 127 by mma.sync m16n8k32 in the search
//       image's arrangement (warp w, lane l hold the cells of candidate
//       4 (l / 4 + 8 (w / 4)) + l % 4 + 64 (w % 4)), each cell's product
//       XORed into its owner's word in shared memory; thread c then writes owner c
//   owner_debug_rank_tile_kernel   one block of 128 threads per owner, one
//       thread per cell, the same k range by scalar products
//   owner_debug_full_tile_kernel   as the owner kernel over all of k in
//       128-deep steps, step s folded into word s mod 16; hashes get the XOR
//       of all step values

#include <cuda_runtime.h>

#include <cstdint>

#include "app/host_device.h"
#include "app/launch.h"
#include "backends/blackwell_native_exact_kernel.h"
#include "proof/sm12_candidate_map.h"
#include "proof/transcript.h"
#include "ptx/mma_sync.cuh"

namespace tovin_blackwell_native_exact {

using korvane::kTranscriptWords;

constexpr int kTileM = 128;
constexpr int kTileN = 256;
constexpr int kStepK = 128;
constexpr int kOwners = korvane::kSm12Candidates;
constexpr int kOwnerCells = korvane::kSm12CandidateCells;  // 8 rows x 16 columns
static_assert(kTileM == korvane::kSm12TileRows && kTileN == korvane::kSm12TileColumns);

// The owner of tile cell (row, column), and owner c's cells.
__device__ __forceinline__ int owner_of(int row, int column) { return korvane::sm12_candidate_owner(row, column); }
__device__ __forceinline__ int owner_row(int c, int cell) { return korvane::sm12_candidate_row(c, cell); }
__device__ __forceinline__ int owner_column(int c, int cell) { return korvane::sm12_candidate_column(c, cell); }

// Four bytes of a row from position t on, as one little-endian word (any alignment).
__device__ __forceinline__ uint32_t bytes4(const int8_t* row, int64_t t) {
  const auto* p = reinterpret_cast<const uint8_t*>(row + t);
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

__device__ __forceinline__ int32_t dot(const int8_t* a_row, const int8_t* b_row, int64_t from, int64_t to) {
  int32_t sum = 0;
  for (int64_t t = from; t < to; ++t) sum += static_cast<int32_t>(a_row[t]) * static_cast<int32_t>(b_row[t]);
  return sum;
}

// Owner c's words: the input with word `index` mod 16 folded by x.
__device__ void write_owner(const uint32_t* transcript_in, uint32_t* hashes, uint32_t* transcript_out, int c,
                            uint32_t x, int index) {
  uint32_t words[kTranscriptWords];
  for (uint32_t w = 0; w < kTranscriptWords; ++w) words[w] = transcript_in[c * kTranscriptWords + w];
  korvane::fold_transcript(words, static_cast<uint32_t>(index) % kTranscriptWords + 1, x);
  for (uint32_t w = 0; w < kTranscriptWords; ++w) transcript_out[c * kTranscriptWords + w] = words[w];
  hashes[c] = x;
}

__global__ void __launch_bounds__(256)
    debug_rank_tile_kernel(const int8_t* a, const int8_t* b, const uint32_t* transcript_in, uint32_t* hashes,
                           uint32_t* transcript_out, int k, int tile_row, int tile_col, int k_offset, int index) {
  __shared__ uint32_t owner_words[kOwners];
  const int t = static_cast<int>(threadIdx.x);
  owner_words[t] = 0;
  __syncthreads();
  const int w = t / 32;
  const int lane = t % 32;
  const int u = lane / 4 + 8 * (w / 4);
  const int v = 2 * (lane % 4 + 4 * (w % 4));
  const int8_t* a_tile = a + static_cast<int64_t>(tile_row) * kTileM * k;
  const int8_t* b_tile = b + static_cast<int64_t>(tile_col) * kTileN * k;

  // Fragments straight from global memory: A rows u + 32i (+ 16), B columns 32j + 8 (w % 4) + l / 4.
  uint32_t acc[4][8][4] = {};
  for (int kk = k_offset; kk < k_offset + kStepK; kk += 32) {
    const int64_t t0 = kk + 4 * (lane % 4);
    uint32_t fa[4][4];
    uint32_t fb[8][2];
    for (int i = 0; i < 4; ++i) {
      const int8_t* top = a_tile + static_cast<int64_t>(u + 32 * i) * k;
      const int8_t* bottom = top + 16 * static_cast<int64_t>(k);
      fa[i][0] = bytes4(top, t0);
      fa[i][1] = bytes4(bottom, t0);
      fa[i][2] = bytes4(top, t0 + 16);
      fa[i][3] = bytes4(bottom, t0 + 16);
    }
    for (int j = 0; j < 8; ++j) {
      const int8_t* column = b_tile + static_cast<int64_t>(32 * j + 8 * (w % 4) + lane / 4) * k;
      fb[j][0] = bytes4(column, t0);
      fb[j][1] = bytes4(column, t0 + 16);
    }
    for (int i = 0; i < 4; ++i) {
      for (int j = 0; j < 8; ++j) korvane::ptx::mma_m16n8k32(acc[i][j], fa[i], fb[j], acc[i][j]);
    }
  }
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 8; ++j) {
      for (int r = 0; r < 4; ++r) {
        atomicXor(&owner_words[owner_of(u + 32 * i + 16 * (r / 2), v + 32 * j + r % 2)], acc[i][j][r]);
      }
    }
  }
  __syncthreads();
  write_owner(transcript_in, hashes, transcript_out, t, owner_words[t], index);
}

// The XOR of this block's owner's 128 products over [from, to), in every thread.
__device__ uint32_t owner_xor(const int8_t* a, const int8_t* b, int k, int tile_row, int tile_col, int64_t from,
                              int64_t to, uint32_t* word) {
  const int c = static_cast<int>(blockIdx.x);
  const int cell = static_cast<int>(threadIdx.x);
  if (cell == 0) *word = 0;
  __syncthreads();
  const int8_t* a_row = a + (static_cast<int64_t>(tile_row) * kTileM + owner_row(c, cell)) * k;
  const int8_t* b_row = b + (static_cast<int64_t>(tile_col) * kTileN + owner_column(c, cell)) * k;
  atomicXor(word, static_cast<uint32_t>(dot(a_row, b_row, from, to)));
  __syncthreads();
  const uint32_t x = *word;
  __syncthreads();  // read by all before the next step clears it
  return x;
}

__global__ void __launch_bounds__(kOwnerCells)
    owner_debug_rank_tile_kernel(const int8_t* a, const int8_t* b, const uint32_t* transcript_in, uint32_t* hashes,
                                 uint32_t* transcript_out, int k, int tile_row, int tile_col, int k_offset, int index) {
  __shared__ uint32_t word;
  const uint32_t x = owner_xor(a, b, k, tile_row, tile_col, k_offset, k_offset + kStepK, &word);
  if (threadIdx.x == 0) write_owner(transcript_in, hashes, transcript_out, static_cast<int>(blockIdx.x), x, index);
}

__global__ void __launch_bounds__(kOwnerCells)
    owner_debug_full_tile_kernel(const int8_t* a, const int8_t* b, const uint32_t* transcript_in, uint32_t* hashes,
                                 uint32_t* transcript_out, int k, int tile_row, int tile_col) {
  __shared__ uint32_t word;
  const int c = static_cast<int>(blockIdx.x);
  uint32_t words[kTranscriptWords];
  for (uint32_t w = 0; w < kTranscriptWords; ++w) words[w] = transcript_in[c * kTranscriptWords + w];
  uint32_t aggregate = 0;
  for (int s = 0; s < k / kStepK; ++s) {
    const uint32_t x = owner_xor(a, b, k, tile_row, tile_col, int64_t{s} * kStepK, int64_t{s + 1} * kStepK, &word);
    korvane::fold_transcript(words, static_cast<uint32_t>(s) % kTranscriptWords + 1, x);
    aggregate ^= x;
  }
  if (threadIdx.x != 0) return;
  for (uint32_t w = 0; w < kTranscriptWords; ++w) transcript_out[c * kTranscriptWords + w] = words[w];
  hashes[c] = aggregate;
}

}  // namespace tovin_blackwell_native_exact

namespace korvane {
namespace {

namespace exact = tovin_blackwell_native_exact;

bool tile_ok(const int8_t* a, const int8_t* b, const uint32_t* hashes, const uint32_t* transcript_out, int m, int n,
             int k, int tile_row, int tile_col) {
  return a != nullptr && b != nullptr && hashes != nullptr && transcript_out != nullptr && m > 0 && n > 0 && k > 0 &&
         k % exact::kStepK == 0 && tile_row >= 0 && tile_col >= 0 && (int64_t{tile_row} + 1) * exact::kTileM <= m &&
         (int64_t{tile_col} + 1) * exact::kTileN <= n;
}

bool step_ok(int k, int k_offset, int index) {
  return k_offset >= 0 && int64_t{k_offset} + exact::kStepK - 1 < k && index >= 0;
}

}  // namespace

int native_exact_debug_rank_tile(const int8_t* a, const int8_t* b, const uint32_t* transcript_in, uint32_t* hashes,
                                 uint32_t* transcript_out, int m, int n, int k, int tile_row, int tile_col,
                                 int k_offset, int index, cudaStream_t stream) {
  if (!tile_ok(a, b, hashes, transcript_out, m, n, k, tile_row, tile_col) || !step_ok(k, k_offset, index)) {
    return cudaErrorInvalidValue;
  }
  return kv_launch(exact::debug_rank_tile_kernel, dim3(1), dim3(exact::kOwners), 0, stream, a, b, transcript_in, hashes,
                   transcript_out, k, tile_row, tile_col, k_offset, index);
}

int native_exact_owner_debug_rank_tile(const int8_t* a, const int8_t* b, const uint32_t* transcript_in,
                                       uint32_t* hashes, uint32_t* transcript_out, int m, int n, int k, int tile_row,
                                       int tile_col, int k_offset, int index, cudaStream_t stream) {
  if (!tile_ok(a, b, hashes, transcript_out, m, n, k, tile_row, tile_col) || !step_ok(k, k_offset, index)) {
    return cudaErrorInvalidValue;
  }
  return kv_launch(exact::owner_debug_rank_tile_kernel, dim3(exact::kOwners), dim3(exact::kOwnerCells), 0, stream, a, b,
                   transcript_in, hashes, transcript_out, k, tile_row, tile_col, k_offset, index);
}

int native_exact_owner_debug_full_tile(const int8_t* a, const int8_t* b, const uint32_t* transcript_in,
                                       uint32_t* hashes, uint32_t* transcript_out, int m, int n, int k, int tile_row,
                                       int tile_col, cudaStream_t stream) {
  if (!tile_ok(a, b, hashes, transcript_out, m, n, k, tile_row, tile_col)) return cudaErrorInvalidValue;
  return kv_launch(exact::owner_debug_full_tile_kernel, dim3(exact::kOwners), dim3(exact::kOwnerCells), 0, stream, a, b,
                   transcript_in, hashes, transcript_out, k, tile_row, tile_col);
}

}  // namespace korvane
