// Module volta_shared_ops: the shared operations of the volta_sm70 backend
// (plain_shared_ops.h). Its own kernel copies are the plain coordinate dump and
// the plain debug GEMM; fill and sparse noise run the headless_common copies.

#include "backends/headless_common.h"
#include "backends/noise_gen_operation.h"
#include "backends/plain_shared_ops.h"
#include "backends/shared_op_launch.cuh"

namespace tovin_volta {

struct Module {};

}  // namespace tovin_volta

namespace korvane {

int tovin_volta_fill_int8(int8_t* dst, int64_t bytes, uint64_t seed, cudaStream_t stream) {
  return tovin_headless_common_fill_int8(dst, bytes, seed, stream);
}

int tovin_volta_noise_gen(int rank, int m, int n, int k, int8_t* a_left, int8_t* a_right, int8_t* b_right,
                          int8_t* b_left, const uint8_t* a_noise_seed, const uint8_t* b_noise_seed,
                          cudaStream_t stream) {
  return run_noise_gen(NoiseRanks::k64And128, rank, m, n, k, a_left, a_right, b_right, b_left, a_noise_seed,
                       b_noise_seed, stream);
}

int tovin_volta_dump_headless_coords(uint16_t* rows, uint16_t* cols, int32_t* meta, cudaStream_t stream) {
  return launch_plain_coordinate_dump<tovin_volta::Module>(rows, cols, meta, stream);
}

int tovin_volta_debug_gemm_tile(const int8_t* a, const int8_t* b, int32_t* c, int32_t* counts, int tile_m, int tile_n,
                                int k, cudaStream_t stream) {
  return launch_plain_debug_gemm<tovin_volta::Module>(a, b, c, counts, tile_m, tile_n, k, stream);
}

}  // namespace korvane
