#include "backends/entry_adapters.h"

#include "backends/hopper_mining_kernel.h"
#include "backends/tensor_core_search_ops.h"

namespace korvane {

int turing_sm75_headless_mine_raw_entry(const int8_t* a, const int8_t* b, int m, int n, int k,
                                        HostSignalHeader* header, HostSignalSync* sync, const uint32_t* target,
                                        const uint32_t* key, int rank, uint32_t* scratch, cudaStream_t stream) {
  return headless_mine_raw_dropping_scratch<tovin_turing_headless_mine_raw>(a, b, m, n, k, header, sync, target, key,
                                                                            rank, scratch, stream);
}

int ampere_sm8x_headless_mine_raw_entry(const int8_t* a, const int8_t* b, int m, int n, int k,
                                        HostSignalHeader* header, HostSignalSync* sync, const uint32_t* target,
                                        const uint32_t* key, int rank, uint32_t* scratch, cudaStream_t stream) {
  return headless_mine_raw_dropping_scratch<tovin_ampere_headless_mine_raw>(a, b, m, n, k, header, sync, target, key,
                                                                            rank, scratch, stream);
}

int hopper_sm90_headless_mine_raw_entry(const int8_t* a, const int8_t* b, int m, int n, int k,
                                        HostSignalHeader* header, HostSignalSync* sync, const uint32_t* target,
                                        const uint32_t* key, int rank, uint32_t* scratch, cudaStream_t stream) {
  return headless_mine_raw_dropping_scratch<tovin_hopper_headless_mine_raw>(a, b, m, n, k, header, sync, target, key,
                                                                            rank, scratch, stream);
}

int ada_sm89_headless_mine_raw_entry(const int8_t* a, const int8_t* b, int m, int n, int k, HostSignalHeader* header,
                                     HostSignalSync* sync, const uint32_t* target, const uint32_t* key, int rank,
                                     uint32_t* scratch, cudaStream_t stream) {
  return tovin_ada_headless_mine_raw(a, b, m, n, k, header, sync, target, key, rank, scratch, stream);
}

// The fused adapters differ only in the function they reach.
#define KORVANE_FUSED_ENTRY(ENTRY, ...)                                                                             \
  int ENTRY(const int8_t* a, const int8_t* b, const int8_t* a_left, const int8_t* b_left, const int8_t* a_right,   \
            const int8_t* b_right, int8_t* a_noised, int8_t* b_noised, int16_t* a_idx0, int16_t* a_idx1,            \
            int16_t* b_idx0, int16_t* b_idx1, int m, int n, int k, int rank, HostSignalHeader* header,              \
            HostSignalSync* sync, const uint32_t* target, const uint32_t* key, uint32_t* scratch,                  \
            cudaStream_t stream) {                                                                                 \
    return __VA_ARGS__(a, b, a_left, b_left, a_right, b_right, a_noised, b_noised, a_idx0, a_idx1, b_idx0, b_idx1, \
                       m, n, k, rank, header, sync, target, key, scratch, stream);                                 \
  }

KORVANE_FUSED_ENTRY(turing_sm75_sparse_headless_mine_raw_entry,
                    sparse_headless_mine_raw_dropping_scratch<tovin_turing_sparse_headless_mine_raw>)
KORVANE_FUSED_ENTRY(ampere_sm8x_sparse_headless_mine_raw_entry,
                    sparse_headless_mine_raw_dropping_scratch<tovin_ampere_sparse_headless_mine_raw>)
KORVANE_FUSED_ENTRY(cmp170hx_sm80_sparse_headless_mine_raw_entry,
                    sparse_headless_mine_raw_dropping_scratch<tovin_cmp170hx_sparse_headless_mine_raw>)
KORVANE_FUSED_ENTRY(blackwell_sm120_sparse_headless_mine_raw_entry, tovin_blackwell_sparse_headless_mine_raw)

#undef KORVANE_FUSED_ENTRY

}  // namespace korvane
