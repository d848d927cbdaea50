#pragma once

// Kernel 0 of the xk images, the per-lane seed kernel: one block of any size;
// each thread takes lanes threadIdx.x, + blockDim.x, ... below `lanes`.
//
// Lane l tries nonce = nonce_base + l * nonce_step. Its 16-byte A tail (the
// last 16 bytes of the lane's A, whose other bytes are all zero) is the nonce
// as 8 little-endian bytes followed by bytes 0..7 of `input` (zero in mining),
// so every nonce of a job has its own A. The lane's hasher record (the job
// key's keyed hasher after the zero prefix, host_blake3_hasher.h) is continued
// with the tail and finalised: the keyed root of A. Then
//     a_noise_seed = BLAKE3(b_noise_seed || root of A)      (plain, 64 bytes)
// as the commitment does. The continued record is left in lane_scratch.

#include <cstdint>

#include "csrc/tensor_hash/blake3_core.h"
#include "xk/blake3_stream.h"

namespace korvane::xk_kernels {

constexpr uint32_t kTailBytes = 16;

// Tail of the lane trying `nonce`.
KV_HD void lane_tail(uint64_t nonce, const uint8_t* input, uint8_t tail[kTailBytes]) {
  xk_blake3::store_le64(tail, nonce);
  for (uint32_t i = 0; i < 8; ++i) tail[8 + i] = input[i];
}

// a_noise_seed of one lane from its record, its tail and the job's b_noise_seed.
KV_HD void lane_seed(const uint8_t* record, const uint8_t tail[kTailBytes], const uint8_t* b_seed,
                     uint8_t* continued_record, uint8_t a_seed[32]) {
  xk_blake3::StreamState state;
  xk_blake3::stream_from_record(state, record);
  xk_blake3::stream_update(state, tail, kTailBytes);
  uint32_t block[16];
  blake3::load_words_le(b_seed, block, 8);
  xk_blake3::stream_finalize(state, block + 8);  // root of A
  if (continued_record != nullptr) xk_blake3::stream_to_record(state, continued_record);
  uint32_t iv[8];
  uint32_t seed[8];
  blake3::load_iv(iv);
  blake3::single_block_root(iv, block, blake3::kBlockLen, 0, seed);
  blake3::store_words_le(seed, a_seed, 8);
}

__device__ inline void seed_lanes(uint8_t* lane_scratch, const uint8_t* input, const uint8_t* lane_states,
                                  uint64_t nonce_step, uint64_t lanes, uint64_t nonce_base, const uint8_t* b_seeds,
                                  uint8_t* a_seeds, uint8_t* tails) {
  for (uint64_t l = threadIdx.x; l < lanes; l += blockDim.x) {
    uint8_t tail[kTailBytes];
    lane_tail(nonce_base + l * nonce_step, input, tail);
    lane_seed(lane_states + l * xk_blake3::kRecordBytes, tail, b_seeds + 32 * l,
              lane_scratch + l * xk_blake3::kRecordBytes, a_seeds + 32 * l);
    for (uint32_t i = 0; i < kTailBytes; ++i) tails[kTailBytes * l + i] = tail[i];
  }
}

}  // namespace korvane::xk_kernels
