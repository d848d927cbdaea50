#pragma once

// The instruction layer: every PTX instruction the program issues goes
// through a function of ptx/, and nowhere else does code hold inline PTX.
// Under nvcc each function is the instruction itself (inline asm, guarded by
// the compute capability it needs; an older architecture traps). In the CPU
// tree it is the CPU device's emulation of the instruction (korvane_sim/),
// with the same results bit for bit.
//
//   mma_sync.cuh    mma.sync int8 m8n8k16 and m16n8k32 (ptx::mma_m8n8k16, ptx::mma_m16n8k32)
//   ldmatrix.cuh    ldmatrix .x1/.x2/.x4 [.trans] (ptx::ldmatrix)
//   cp_async.cuh    cp.async with commit and wait groups (ptx::cp_async, ...)
//   cute_atoms.cuh  CuTe MMA and copy atoms over these functions
//   tma.cuh         cp.async.bulk.tensor (plain and multicast), cp.async.bulk (ptx::tma_load, ...)
//   wgmma.cuh       wgmma fence, mma_async m64nNk32 int8, commit and wait groups; setmaxnreg
//   cluster.cuh     mapa: another block's shared memory in the cluster (ptx::map_shared_rank)
//   cute_atoms_sm90.cuh  CuTe TMA and GMMA atoms over these functions
//
// Kernels built on CuTe use the atoms of cute_atoms.cuh (ptx::SM80_16x8x32_S32S8S8S32_TN,
// ptx::SM75_U32x4_LDSM_N, ptx::SM80_CP_ASYNC_CACHEGLOBAL<...>, ptx::cp_async_fence(),
// ptx::cp_async_wait<N>()) and cute_atoms_sm90.cuh (ptx::SM90_TMA_LOAD,
// ptx::SM90_TMA_LOAD_MULTICAST, ptx::SM90_64x256x32_S32S8S8_SS_TN, ...) in
// place of CuTe's own: their layouts are CuTe's traits, their instructions
// these. CuTe's own architecture atoms refuse to run on the CPU device.
//
// mbarriers, named barriers and fences keep CUTLASS's types
// (cutlass::arch::ClusterTransactionBarrier, NamedBarrier, ...), the cluster
// barrier, the cluster's registers and elect.sync CuTe's functions
// (cute::cluster_sync(), cute::block_rank_in_cluster(), cute::elect_one_sync()):
// in the CPU tree sim/include replaces those two headers (cutlass/arch/barrier.h,
// cute/arch/cluster_sm90.hpp) with the CPU device's emulation under the same names.

#include <cuda_runtime.h>

#if defined(__CUDACC__)
#define KV_PTX __host__ __device__ __forceinline__
#else
#define KV_PTX inline
#endif

// The branch of an instruction function: the instruction on a GPU of at least
// compute capability `cc` (e.g. 800), a trap on an older one, the emulation in
// the CPU tree; the host half of an nvcc build never executes these.
#if defined(__CUDA_ARCH__)
#define KV_PTX_ON_GPU(cc) (__CUDA_ARCH__ >= (cc))
#else
#define KV_PTX_ON_GPU(cc) 0
#endif
