#pragma once
// CUDA device-code vocabulary for the CPU device: qualifiers become plain C++,
// intrinsics become their integer definitions, atomics become host atomics
// (blocks run on several host threads), and warp operations are collectives.

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "korvane_sim/device_runtime.h"
#include "korvane_sim/device_variable.h"
#include "korvane_sim/shared_variable.h"
#include "vector_types.h"

#define __global__
#define __device__
#define __host__
// In .cu files sim/cmake/rewrite_cu.cmake turns `__constant__` and
// `__device__` variables into DeviceVariable (one copy per device); a
// __constant__ variable anywhere else would be one host object for every
// device, so it does not build. (__device__ also marks functions, so an
// unprepared __device__ variable cannot be caught here.) A __managed__
// variable is one for every device on a GPU too.
#define __constant__ static_assert(false, "a __constant__ variable needs a .cu file or a header the CPU tree prepares (korvane_gpu_sources HEADERS)");
#define __managed__
// In .cu files sim/cmake/rewrite_cu.cmake turns `const __grid_constant__ T p`
// into `const T& p` (the launch's copy of the parameter); elsewhere the
// parameter stays a copy in the thread's local memory.
#define __grid_constant__
// In .cu files sim/cmake/rewrite_cu.cmake turns a `__shared__` variable into
// a guarded host-thread-local one (korvane_sim/shared_variable.h) and an
// `extern __shared__` array into the block's dynamic shared memory. One
// anywhere else would have neither, so a use of it does not build (a
// declaration alone, as in a CUTLASS kernel template no one instantiates, does).
#define __shared__                                                                                        \
  thread_local __attribute__((unavailable("a __shared__ variable needs a .cu file or a header the CPU tree " \
                                          "prepares (KORVANE_SIM_SHARED_HEADERS in cmake/KorvaneCuda.cmake)")))
#define __forceinline__ inline __attribute__((always_inline))
#define __align__(n) __attribute__((aligned(n)))
#define __launch_bounds__(...)
// In .cu files sim/cmake/rewrite_cu.cmake turns the attribute into the
// kernel's first statement; anywhere else a call of the kernel fails to build.
#define __cluster_dims__(...) \
  __attribute__((error("__cluster_dims__ works on the CPU device only on a kernel defined in a .cu file")))
#define __maxnreg__(n)

// ---- barriers and fences --------------------------------------------------
inline void __syncthreads() { korvane::sim::block_barrier(0, 0); }
inline int __syncthreads_count(int predicate) { return korvane::sim::block_barrier(1, predicate); }
inline int __syncthreads_and(int predicate) { return korvane::sim::block_barrier(2, predicate); }
inline int __syncthreads_or(int predicate) { return korvane::sim::block_barrier(3, predicate); }
inline void __threadfence() { std::atomic_thread_fence(std::memory_order_seq_cst); }
inline void __threadfence_block() { std::atomic_thread_fence(std::memory_order_seq_cst); }
inline void __threadfence_system() { std::atomic_thread_fence(std::memory_order_seq_cst); }
[[noreturn]] inline void __trap() { korvane::sim::fail_launch(cudaErrorLaunchFailure, "__trap() called"); }

// ---- warp collectives ------------------------------------------------------
namespace korvane::sim::detail {
template <class T>
inline std::uint64_t to_lane_bits(T value) {
  static_assert(std::is_trivially_copyable_v<T> && sizeof(T) <= 8, "warp shuffles move at most 8 bytes");
  std::uint64_t bits = 0;
  std::memcpy(&bits, &value, sizeof(T));
  return bits;
}
template <class T>
inline T from_lane_bits(std::uint64_t bits) {
  T value;
  std::memcpy(&value, &bits, sizeof(T));
  return value;
}
template <class T>
inline T shuffle(WarpOp op, unsigned mask, T value, int argument, int width) {
  return from_lane_bits<T>(warp_collective(op, mask, to_lane_bits(value), argument, width));
}
}  // namespace korvane::sim::detail

template <class T>
inline T __shfl_sync(unsigned mask, T value, int source_lane, int width = warpSize) {
  return korvane::sim::detail::shuffle(korvane::sim::WarpOp::ShflIdx, mask, value, source_lane, width);
}
template <class T>
inline T __shfl_up_sync(unsigned mask, T value, unsigned delta, int width = warpSize) {
  return korvane::sim::detail::shuffle(korvane::sim::WarpOp::ShflUp, mask, value, static_cast<int>(delta), width);
}
template <class T>
inline T __shfl_down_sync(unsigned mask, T value, unsigned delta, int width = warpSize) {
  return korvane::sim::detail::shuffle(korvane::sim::WarpOp::ShflDown, mask, value, static_cast<int>(delta), width);
}
template <class T>
inline T __shfl_xor_sync(unsigned mask, T value, int lane_mask, int width = warpSize) {
  return korvane::sim::detail::shuffle(korvane::sim::WarpOp::ShflXor, mask, value, lane_mask, width);
}
inline unsigned __ballot_sync(unsigned mask, int predicate) {
  return static_cast<unsigned>(korvane::sim::warp_collective(korvane::sim::WarpOp::Ballot, mask, predicate != 0, 0, 32));
}
inline int __any_sync(unsigned mask, int predicate) {
  return static_cast<int>(korvane::sim::warp_collective(korvane::sim::WarpOp::Any, mask, predicate != 0, 0, 32));
}
inline int __all_sync(unsigned mask, int predicate) {
  return static_cast<int>(korvane::sim::warp_collective(korvane::sim::WarpOp::All, mask, predicate != 0, 0, 32));
}
inline void __syncwarp(unsigned mask = 0xffffffffu) {
  korvane::sim::warp_collective(korvane::sim::WarpOp::Sync, mask, 0, 0, 32);
}
inline unsigned __activemask() { return korvane::sim::warp_live_mask(); }
// Warp reductions (compute capability 8.0 and later).
#define KV_SIM_WARP_REDUCE(op, T, kind)                                                                    \
  inline T __reduce_##op##_sync(unsigned mask, T value) {                                                  \
    return static_cast<T>(static_cast<std::uint32_t>(korvane::sim::warp_collective(                       \
        korvane::sim::WarpOp::kind, mask, static_cast<std::uint32_t>(value), 0, 32)));                       \
  }
KV_SIM_WARP_REDUCE(add, unsigned, ReduceAddU32)
KV_SIM_WARP_REDUCE(min, unsigned, ReduceMinU32)
KV_SIM_WARP_REDUCE(max, unsigned, ReduceMaxU32)
KV_SIM_WARP_REDUCE(add, int, ReduceAddU32)
KV_SIM_WARP_REDUCE(min, int, ReduceMinI32)
KV_SIM_WARP_REDUCE(max, int, ReduceMaxI32)
KV_SIM_WARP_REDUCE(and, unsigned, ReduceAnd)
KV_SIM_WARP_REDUCE(or, unsigned, ReduceOr)
KV_SIM_WARP_REDUCE(xor, unsigned, ReduceXor)
#undef KV_SIM_WARP_REDUCE

#include "korvane_sim/device_atomics.h"
#include "korvane_sim/device_intrinsics.h"
