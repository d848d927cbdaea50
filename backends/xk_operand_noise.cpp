#include "backends/xk_operand_noise.h"

#include "backends/backend_tables.h"
#include "backends/headless_common.h"
#include "backends/noise_gen_operation.h"
#include "backends/plain_shared_ops.h"
#include "backends/tensor_core_shared_ops.h"

namespace korvane {
namespace {

struct FusedSparseNoise {
  const MiningBackend* table;
  ApplySparseNoiseFn step;  // in the module of the table's fill and noise (backend_images.cpp)
};

// The tables whose search fuses the sparse noise, with the step it runs.
constexpr FusedSparseNoise kFusedSparseNoise[] = {
    {&volta_sm70_backend, tovin_headless_common_sparse_noise},
    {&cmp170hx_sm80_backend, tovin_cmp170hx_apply_sparse_noise},
    {&cmp170hx_dp2a_int_backend, tovin_cmp170hx_dp2a_sparse_noise},
    {&cmp170hx_scalar_int_backend, tovin_cmp170hx_scalar_sparse_noise},
    {&blackwell_sm120_backend, tovin_blackwell_apply_sparse_noise},
};

}  // namespace

int xk_noise_gen(int rank, int m, int n, int k, int8_t* a_left, int8_t* a_right, int8_t* b_right, int8_t* b_left,
                 const uint8_t* a_noise_seed, const uint8_t* b_noise_seed, cudaStream_t stream) {
  return run_noise_gen(NoiseRanks::k64And128And256, rank, m, n, k, a_left, a_right, b_right, b_left, a_noise_seed,
                       b_noise_seed, stream);
}

ApplySparseNoiseFn xk_sparse_noise(const MiningBackend& backend) {
  if (backend.apply_sparse_noise != nullptr) return backend.apply_sparse_noise;
  for (const FusedSparseNoise& entry : kFusedSparseNoise) {
    if (entry.table == &backend) return entry.step;
  }
  return nullptr;
}

}  // namespace korvane
