#pragma once

// Entry adapters: the functions some tables hold in slot 3 or 4 in place of
// the backend's own. A backend whose search function takes no scratch gets an
// adapter that forwards every other argument in order, the stream last, and
// drops scratch; two tables hold adapters that forward every argument.

#include <cuda_runtime.h>

#include <cstdint>
#include <type_traits>

#include "backends/mining_backend.h"

namespace korvane {

// Slot 3 over a search function without scratch.
template <auto Search>
int headless_mine_raw_dropping_scratch(const int8_t* a, const int8_t* b, int m, int n, int k, HostSignalHeader* header,
                                       HostSignalSync* sync, const uint32_t* target, const uint32_t* key, int rank,
                                       uint32_t* /*scratch*/, cudaStream_t stream) {
  return Search(a, b, m, n, k, header, sync, target, key, rank, stream);
}

// Slot 4 over a fused search function without scratch.
template <auto Search>
int sparse_headless_mine_raw_dropping_scratch(const int8_t* a, const int8_t* b, const int8_t* a_left,
                                              const int8_t* b_left, const int8_t* a_right, const int8_t* b_right,
                                              int8_t* a_noised, int8_t* b_noised, int16_t* a_idx0, int16_t* a_idx1,
                                              int16_t* b_idx0, int16_t* b_idx1, int m, int n, int k, int rank,
                                              HostSignalHeader* header, HostSignalSync* sync, const uint32_t* target,
                                              const uint32_t* key, uint32_t* /*scratch*/, cudaStream_t stream) {
  return Search(a, b, a_left, b_left, a_right, b_right, a_noised, b_noised, a_idx0, a_idx1, b_idx0, b_idx1, m, n, k,
                rank, header, sync, target, key, stream);
}

// Dropping scratch.
std::remove_pointer_t<HeadlessMineRawFn> turing_sm75_headless_mine_raw_entry;
std::remove_pointer_t<SparseHeadlessMineRawFn> turing_sm75_sparse_headless_mine_raw_entry;
std::remove_pointer_t<HeadlessMineRawFn> ampere_sm8x_headless_mine_raw_entry;
std::remove_pointer_t<SparseHeadlessMineRawFn> ampere_sm8x_sparse_headless_mine_raw_entry;
std::remove_pointer_t<SparseHeadlessMineRawFn> cmp170hx_sm80_sparse_headless_mine_raw_entry;
std::remove_pointer_t<HeadlessMineRawFn> hopper_sm90_headless_mine_raw_entry;

// Passing every argument.
std::remove_pointer_t<HeadlessMineRawFn> ada_sm89_headless_mine_raw_entry;
std::remove_pointer_t<SparseHeadlessMineRawFn> blackwell_sm120_sparse_headless_mine_raw_entry;

}  // namespace korvane
