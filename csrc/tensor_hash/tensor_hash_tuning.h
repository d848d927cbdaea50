#pragma once

// Launch tuning of the GPU tensor hash and its checks.

#include <cstdint>

namespace korvane {

struct TensorHashTuning {
  uint32_t threads_per_block = 256;    // chunks per group; stage-1 threads (128, 256, 512)
  uint32_t num_stages = 4;             // depth of the TMA stage-1 ring (2, 3, 4); TMA path only
  uint32_t leaves_per_mt_block = 256;  // group subroots per combining block (256, 512, 1024)
};

// The tuning from TOVIN_HASH_THREADS, TOVIN_HASH_LEAVES and, only when tma_path
// (the one path that reads it), TOVIN_HASH_STAGES, each read with strtoll base
// 10: unset, empty, a value that is not a number through its end, or 0 keeps the
// default. A number below 0 or above 4294967295 throws std::runtime_error with
// the refusal check_tensor_hash_tuning gives that value, quoting the text as
// typed; any other value is left for check_tensor_hash_tuning.
TensorHashTuning read_tensor_hash_tuning(bool tma_path);

// Throws std::runtime_error naming the first unsupported value: threads_per_block,
// then leaves_per_mt_block, then (only when tma_path) num_stages.
void check_tensor_hash_tuning(const TensorHashTuning& tuning, bool tma_path);

}  // namespace korvane
