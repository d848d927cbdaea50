// The search of the hopper_sm90 table over the Hopper search module: the
// argument rule, the launch stagger and the launch through run_hopper_gemm_ws.

#include "backends/hopper_launch_stagger.h"
#include "backends/hopper_mining_kernel.h"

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

int hopper_sm90_headless_mine_raw_entry(const int8_t* a, const int8_t* b, int m, int n, int k,
                                        HostSignalHeader* header, HostSignalSync* sync, const uint32_t* target,
                                        const uint32_t* key, int rank, uint32_t* /*scratch*/, cudaStream_t stream) {
  return tovin_hopper_headless_mine_raw(a, b, m, n, k, header, sync, target, key, rank, stream);
}

}  // namespace korvane
