#pragma once

// The native-exact debug launchers (module blackwell_native_exact_kernel,
// compute capability 12.0 only): reference kernels of one 128 x 256 tile of
// the Blackwell-native search geometry for the mining driver's native-exact
// rank-tile check. They are in no backend table.
//
// a holds m and b n rows of k int8 bytes; the tile is rows tile_row * 128 ..
// and columns tile_col * 256 .. of A'·B'ᵀ; transcript_in and transcript_out
// hold 16 words and hashes one word per owner (256 owners: owner c is the
// 8 x 16 sub-tile of candidate c, proof/sm12_candidate_map.h). Each returns 1
// (cudaErrorInvalidValue, nothing launched) unless a, b, hashes and
// transcript_out are non-null, m, n and k positive, k a multiple of 128 and
// the tile inside m x n (the rank-tile launchers also: 0 <= k_offset,
// k_offset + 127 < k, index >= 0); else the cudaGetLastError after the launch.
// None uses dynamic shared memory or sets an attribute.

#include <cuda_runtime.h>

#include <cstdint>

namespace korvane {

// Each owner's XOR over k_offset .. + 127 into hashes, and transcript_in with
// word index mod 16 folded by it into transcript_out. One block of 256 threads.
int native_exact_debug_rank_tile(const int8_t* a, const int8_t* b, const uint32_t* transcript_in, uint32_t* hashes,
                                 uint32_t* transcript_out, int m, int n, int k, int tile_row, int tile_col,
                                 int k_offset, int index, cudaStream_t stream);

// The same, 256 blocks of 128 threads (one block per owner).
int native_exact_owner_debug_rank_tile(const int8_t* a, const int8_t* b, const uint32_t* transcript_in,
                                       uint32_t* hashes, uint32_t* transcript_out, int m, int n, int k, int tile_row,
                                       int tile_col, int k_offset, int index, cudaStream_t stream);

// All k / 128 steps of k, step s folded into word s mod 16; hashes get the
// XOR of an owner's step values. 256 blocks of 128 threads.
int native_exact_owner_debug_full_tile(const int8_t* a, const int8_t* b, const uint32_t* transcript_in,
                                       uint32_t* hashes, uint32_t* transcript_out, int m, int n, int k, int tile_row,
                                       int tile_col, cudaStream_t stream);

}  // namespace korvane
