#include "backends/mining_backend.h"

#include "backends/backend_tables.h"

#include <stdexcept>
#include <string>

namespace korvane {

void throw_missing_operation(const MiningBackend& backend, const char* operation) {
  throw std::runtime_error(std::string(backend.name) + ": operation " + operation +
                           " is not available in this build");
}

int call_sparse_headless_mine_raw(SparseHeadlessMineRawFn slot, const SparseSearchArgs& x, uint32_t* scratch,
                                  cudaStream_t stream) {
  return slot(x.a, x.b, x.a_left, x.b_left, x.a_right, x.b_right, x.a_noised, x.b_noised, x.a_idx0, x.a_idx1, x.b_idx0,
              x.b_idx1, x.m, x.n, x.k, x.rank, x.header, x.sync, x.target, x.key, scratch, stream);
}

int call_sparse_headless_mine_debug(SparseHeadlessMineDebugFn slot, const SparseSearchArgs& x,
                                    const SearchDumpArgs& dump, cudaStream_t stream) {
  return slot(x.a, x.b, x.a_left, x.b_left, x.a_right, x.b_right, x.a_noised, x.b_noised, x.a_idx0, x.a_idx1, x.b_idx0,
              x.b_idx1, x.m, x.n, x.k, x.rank, x.header, x.sync, x.target, x.key, dump.entries, dump.values,
              dump.value_counts, dump.steps, stream);
}

const std::array<const MiningBackend*, kMiningBackendCount>& all_mining_backends() {
  static constexpr std::array<const MiningBackend*, kMiningBackendCount> tables = {
      &volta_sm70_backend,     &turing_sm75_backend,         &ampere_sm8x_backend,
      &cmp170hx_sm80_backend,  &cmp170hx_dp2a_int_backend,   &cmp170hx_scalar_int_backend,
      &ada_sm89_backend,       &hopper_sm90_backend,         &blackwell_sm120_backend,
      &blackwell_native_sm120_backend, &blackwell_b200_sm100_backend, &blackwell_b300_sm103_backend,
  };
  return tables;
}

}  // namespace korvane
