#pragma once
// The CPU device's execution interface seen by kernel code: the built-in index
// variables, block barriers, warp rendezvous and dynamic shared memory. Every
// GPU thread of a block runs as a fiber on the block's host thread, so the
// per-thread built-ins are host-thread-local values the scheduler swaps at
// each fiber switch.

#include <cstddef>
#include <cstdint>

#include "driver_types.h"
#include "vector_types.h"

// Built-in variables. threadIdx is rewritten at every fiber switch; the others
// are set once per block.
extern thread_local uint3 threadIdx;
extern thread_local uint3 blockIdx;
extern thread_local uint3 blockDim;
extern thread_local uint3 gridDim;
inline constexpr int warpSize = 32;

namespace korvane::sim {

// Block barrier (__syncthreads and its reductions). `mode` selects what is
// reduced over the block's live threads: 0 nothing, 1 count, 2 and, 3 or.
int block_barrier(int mode, int predicate);

enum class WarpOp : int {
  Sync,
  ShflIdx,
  ShflUp,
  ShflDown,
  ShflXor,
  Ballot,
  Any,
  All,
  ReduceAddU32,
  ReduceMinU32,
  ReduceMaxU32,
  ReduceMinI32,
  ReduceMaxI32,
  ReduceAnd,
  ReduceOr,
  ReduceXor
};

// Collective over the lanes of `mask` in the caller's warp: every lane of the
// mask that is still running must arrive with the same mask before any leaves.
// Returns this lane's result (the source lane's value for shuffles).
std::uint64_t warp_collective(WarpOp op, unsigned mask, std::uint64_t value, int argument, int width);

// Lanes of the caller's warp that exist and have not exited.
unsigned warp_live_mask();

// Nanoseconds of the host's steady clock (clock64 in device code).
long long device_clock();

// Base of the block's dynamic shared memory (`extern __shared__` arrays).
void* dynamic_shared_memory();

// Ends the launch from inside a kernel with `error`; the message goes to stderr
// and is kept for last_launch_message(). Does not return.
[[noreturn]] void fail_launch(cudaError_t error, const char* message);

// A kernel that needs hardware the CPU device does not have (tensor cores, TMA,
// clusters, inline PTX) calls this first thing: the launch fails with
// cudaErrorNotSupported and names the kernel and the feature.
[[noreturn]] void refuse_kernel(const char* kernel, const char* feature);

}  // namespace korvane::sim
