// Compile check: the BLAKE3 core and the transcript arithmetic must build as
// device code under nvcc. The kernels are never launched; in the CPU-device
// tree this file is plain C++.
#include "csrc/tensor_hash/blake3_core.h"
#include "proof/transcript.h"

#if defined(__CUDACC__)
namespace korvane::test {

__global__ void blake3_core_device_check_kernel(const uint8_t* chunks, const uint32_t* key, uint32_t* out) {
  namespace b3 = korvane::blake3;
  uint32_t left[8];
  uint32_t right[8];
  uint32_t root[8];
  b3::chunk_cv(key, chunks, 0, b3::KEYED_HASH, left);
  b3::chunk_cv(key, chunks + b3::kChunkLen, 1, b3::KEYED_HASH, right);
  b3::parent_root(key, left, right, b3::KEYED_HASH, root);
  uint32_t block[16];
  b3::load_words_le(chunks, block, 16);
  uint32_t single[8];
  b3::compress_cv(key, block, b3::COMPRESS_PARAMS_SINGLE_BLOCK_KEYED, single);
  for (int i = 0; i < 8; ++i) out[i] = root[i] ^ single[i];
}

__global__ void transcript_device_check_kernel(const uint32_t* key, const uint32_t* target, uint32_t x,
                                               uint32_t* out) {
  uint32_t words[kTranscriptWords] = {};
  for (uint32_t fold = 1; fold <= 32; ++fold) fold_transcript(words, fold, x + fold);
  uint32_t hash[8];
  transcript_hash_words(words, key, hash);
  out[0] = meets_target(hash, target) ? 1u : 0u;
}

}  // namespace korvane::test
#endif
