#pragma once

// Distributed shared memory of a thread-block cluster (compute capability
// 9.0+): the generic address, in block `rank` of the caller's cluster, of the
// shared-memory location `local` has in the caller's block (mapa.u64).
// Loads and stores through it reach the other block's shared memory; the
// blocks synchronise through the cluster barrier (cute::cluster_sync()) or
// mbarriers. The CPU device maps dynamic (`extern __shared__`) memory only.
//
// The cluster barrier, the cluster's registers and elect.sync are CuTe's
// (cute/arch/cluster_sm90.hpp), mbarriers and named barriers CUTLASS's
// (cutlass/arch/barrier.h); the CPU tree replaces both headers with the CPU
// device's emulation under the same names.

#include <cstdint>

#include "ptx/instruction.cuh"

#if defined(KORVANE_CPU_DEVICE)
#include "korvane_sim/cluster_ops.h"
#endif

namespace korvane::ptx {

template <class T>
KV_PTX T* map_shared_rank(T* local, uint32_t rank) {
#if KV_PTX_ON_GPU(900)
  uint64_t remote;
  asm volatile("mapa.u64 %0, %1, %2;\n" : "=l"(remote) : "l"(local), "r"(rank));
  return reinterpret_cast<T*>(remote);
#elif defined(__CUDA_ARCH__)
  __trap();
  return local;
#elif defined(KORVANE_CPU_DEVICE)
  return static_cast<T*>(sim::map_shared_rank(local, rank));
#else
  return local;
#endif
}

}  // namespace korvane::ptx
