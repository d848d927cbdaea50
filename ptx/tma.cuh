#pragma once

// TMA (compute capability 9.0+): bulk asynchronous copies from global into
// shared memory. Each copy's bytes count as transactions on an mbarrier in
// the destination's shared memory (cutlass::arch::ClusterTransactionBarrier):
// the barrier's phase completes once they have all landed, and only then may
// the destination be read. The thread that issues a copy arms the barrier
// with arrive_and_expect_tx(bytes), usually before issuing it.
//
//   tma_load(map, barrier, smem, hint, c0[, c1 .. c4])   cp.async.bulk.tensor.<n>d: the box at
//       coordinates c0.. (elements, innermost first) through a tensor map from
//       cuTensorMapEncodeTiled, into smem (128-byte aligned; 1024 for the
//       128-byte swizzle) as rows of the box's dimension 0, swizzled as the
//       map says; elements outside the tensor read as zero
//   tma_load_multicast(map, barrier, cta_mask, smem, hint, c0..)   the same box to
//       the same offset of every block of the cluster in cta_mask, each
//       counted by the barrier at the same offset there
//   bulk_copy(smem, gmem, bytes, barrier)                 cp.async.bulk: bytes (multiple
//       of 16, both addresses 16-byte aligned)
//
// `hint` is an L2 cache hint (cute::TMA::CacheHintSm90), which the CPU device
// accepts and ignores. Kernels built on CuTe use the atoms of
// cute_atoms_sm90.cuh instead (make_tma_copy(ptx::SM90_TMA_LOAD{}, ...)).

#include <cstdint>

#include "ptx/instruction.cuh"

#if defined(KORVANE_CPU_DEVICE)
#include "korvane_sim/bulk_copy.h"
#elif defined(__CUDACC__)
#include <cute/arch/copy_sm90_tma.hpp>
#endif

namespace korvane::ptx {

template <class... Coords>
KV_PTX void tma_load(const void* tensor_map, uint64_t* barrier, void* shared_dst, uint64_t cache_hint,
                     Coords... coords) {
  static_assert(sizeof...(Coords) >= 1 && sizeof...(Coords) <= 5, "a tensor map has 1 to 5 dimensions");
#if KV_PTX_ON_GPU(900)
  cute::SM90_TMA_LOAD::copy(tensor_map, barrier, cache_hint, shared_dst, static_cast<int32_t>(coords)...);
#elif defined(__CUDA_ARCH__)
  __trap();
#elif defined(KORVANE_CPU_DEVICE)
  (void)cache_hint;
  const int32_t c[] = {static_cast<int32_t>(coords)...};
  sim::tensor_copy_to_shared(tensor_map, barrier, shared_dst, c, sizeof...(Coords), false, 0);
#endif
}

template <class... Coords>
KV_PTX void tma_load_multicast(const void* tensor_map, uint64_t* barrier, uint16_t cta_mask, void* shared_dst,
                               uint64_t cache_hint, Coords... coords) {
  static_assert(sizeof...(Coords) >= 1 && sizeof...(Coords) <= 5, "a tensor map has 1 to 5 dimensions");
#if KV_PTX_ON_GPU(900)
  cute::SM90_TMA_LOAD_MULTICAST::copy(tensor_map, barrier, cta_mask, cache_hint, shared_dst,
                                      static_cast<int32_t>(coords)...);
#elif defined(__CUDA_ARCH__)
  __trap();
#elif defined(KORVANE_CPU_DEVICE)
  (void)cache_hint;
  const int32_t c[] = {static_cast<int32_t>(coords)...};
  sim::tensor_copy_to_shared(tensor_map, barrier, shared_dst, c, sizeof...(Coords), true, cta_mask);
#endif
}

KV_PTX void bulk_copy(void* shared_dst, const void* global_src, uint32_t bytes, uint64_t* barrier) {
#if KV_PTX_ON_GPU(900)
  cute::SM90_BULK_COPY_G2S::copy(global_src, barrier, shared_dst, static_cast<int32_t>(bytes));
#elif defined(__CUDA_ARCH__)
  __trap();
#elif defined(KORVANE_CPU_DEVICE)
  sim::bulk_copy_to_shared(shared_dst, global_src, bytes, barrier);
#endif
}

}  // namespace korvane::ptx
