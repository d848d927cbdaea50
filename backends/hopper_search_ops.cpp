// The search operations of the hopper_sm90 table over the Hopper search module:
// the argument rule, the launch stagger, the launch through run_hopper_gemm_ws,
// and the fused operations with the Blackwell module's sparse noise.

#include "backends/hopper_launch_stagger.h"
#include "backends/hopper_mining_kernel.h"
#include "backends/tensor_core_shared_ops.h"

namespace korvane {
namespace {

bool hopper_search_accepts(const int8_t* a, const int8_t* b, int m, int n, int k, const HostSignalHeader* header,
                           const HostSignalSync* sync, const uint32_t* target, const uint32_t* key, int rank) {
  if (a == nullptr || b == nullptr || header == nullptr || sync == nullptr || target == nullptr || key == nullptr) {
    return false;
  }
  if (m <= 0 || n <= 0 || k <= 0 || rank <= 0) return false;
  return m % static_cast<int>(kHopperTileM) == 0 && n % static_cast<int>(kHopperTileN) == 0 && k % 128 == 0 &&
         rank % 128 == 0;
}

}  // namespace

HopperGemmArgs hopper_search_gemm_args(const int8_t* a, const int8_t* b, int m, int n, int k,
                                       HostSignalHeader* header, HostSignalSync* sync, const uint32_t* target,
                                       const uint32_t* key, int rank) {
  HopperGemmArgs args{};
  args.a = a;
  args.b = b;
  args.header = header;
  args.sync = sync;
  args.m = m;
  args.n = n;
  args.k = k;
  args.rank = rank;
  args.target = target;
  args.key = key;
  args.group_tiles = 1;
  args.n_major = true;
  return args;
}

int tovin_hopper_headless_mine_raw(const int8_t* a, const int8_t* b, int m, int n, int k, HostSignalHeader* header,
                                   HostSignalSync* sync, const uint32_t* target, const uint32_t* key, int rank,
                                   cudaStream_t stream) {
  if (!hopper_search_accepts(a, b, m, n, k, header, sync, target, key, rank)) return 1;
  hopper_stagger_devices().before_search();
  return static_cast<int>(run_hopper_gemm_ws(
      hopper_search_gemm_args(a, b, m, n, k, header, sync, target, key, rank), stream, hopper_gemm_ws_kernel()));
}

int tovin_hopper_sparse_headless_mine_raw(const int8_t* a, const int8_t* b, const int8_t* a_left,
                                          const int8_t* b_left, const int8_t* a_right, const int8_t* b_right,
                                          int8_t* a_noised, int8_t* b_noised, int16_t* a_idx0, int16_t* a_idx1,
                                          int16_t* b_idx0, int16_t* b_idx1, int m, int n, int k, int rank,
                                          HostSignalHeader* header, HostSignalSync* sync, const uint32_t* target,
                                          const uint32_t* key, uint32_t* /*scratch*/, cudaStream_t stream) {
  int rc = tovin_blackwell_apply_sparse_noise(a, a_left, a_right, a_noised, a_idx0, a_idx1, m, k, rank, stream);
  if (rc != 0) return rc;
  rc = tovin_blackwell_apply_sparse_noise(b, b_left, b_right, b_noised, b_idx0, b_idx1, n, k, rank, stream);
  if (rc != 0) return rc;
  return tovin_hopper_headless_mine_raw(a_noised, b_noised, m, n, k, header, sync, target, key, rank, stream);
}

int tovin_hopper_sparse_headless_mine_debug(const int8_t* a, const int8_t* b, const int8_t* a_left,
                                            const int8_t* b_left, const int8_t* a_right, const int8_t* b_right,
                                            int8_t* a_noised, int8_t* b_noised, int16_t* a_idx0, int16_t* a_idx1,
                                            int16_t* b_idx0, int16_t* b_idx1, int m, int n, int k, int rank,
                                            HostSignalHeader* header, HostSignalSync* sync, const uint32_t* target,
                                            const uint32_t* key, TovinHeadlessJackpotDumpEntry* /*entries*/,
                                            int32_t* /*values*/, uint32_t* /*value_counts*/, int /*steps*/,
                                            cudaStream_t stream) {
  return tovin_hopper_sparse_headless_mine_raw(a, b, a_left, b_left, a_right, b_right, a_noised, b_noised, a_idx0,
                                               a_idx1, b_idx0, b_idx1, m, n, k, rank, header, sync, target, key,
                                               nullptr, stream);
}

}  // namespace korvane
