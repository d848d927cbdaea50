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
  ReduceXor,
  Elect  // elect.sync: every lane gets the lowest lane of the collective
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
// A GPU aligns it as the declaration asks (`__align__(N)`) and otherwise only
// to 16 bytes, so the base is aligned to `alignment` (at least 16) and never
// to twice that: a kernel that needs more than it declares shows.
void* dynamic_shared_memory(std::size_t alignment = 16);

// Ends the launch from inside a kernel with `error`; the message goes to stderr
// and is kept for last_launch_message(). Does not return.
[[noreturn]] void fail_launch(cudaError_t error, const char* message);

// ---- warp-synchronous instructions (mma.sync, ldmatrix) ----------------------
// An instruction that all 32 lanes of a warp execute together (.sync.aligned).
// Each lane arrives with a block of operands; when the last lane arrives,
// `execute` runs once over the 32 blocks (lane order) and writes every lane's
// results into its block; then all lanes go on. All lanes must arrive at the
// same instruction (the same WarpInstruction object); a warp with fewer than
// 32 live lanes, or whose lanes meet at different instructions, ends the launch.
struct WarpInstruction {
  const char* name;  // the PTX form, for messages
  int min_compute_capability;  // e.g. 80 for 8.0; an older device ends the launch
  void (*execute)(void* const* lane_operands);
};
void warp_synchronous(const WarpInstruction& instruction, void* operands);
// The same for the 128 threads of a warpgroup (warps 4g .. 4g + 3 of the
// block): wgmma and its fence, commit and wait; `execute` gets 128 operand
// blocks in thread order.
void warpgroup_synchronous(const WarpInstruction& instruction, void* operands);

// bar.sync (wait) or bar.arrive on named barrier `id` (0..15) by `threads`
// threads, a non-zero multiple of 32: a warp arrives once all its live lanes
// have, and the barrier completes when `threads` have arrived.
void named_barrier(unsigned id, unsigned threads, bool wait);

// ---- asynchronous copies (cp.async) ------------------------------------------
// The calling thread's copy of copy_bytes (4, 8 or 16) from `source` to
// `destination`: source_bytes (0..copy_bytes) are read now, the rest is zero;
// the bytes land at the destination only when a wait of this thread completes
// the copy's group. Both addresses must be aligned to copy_bytes.
void async_copy(void* destination, const void* source, int copy_bytes, int source_bytes);
// Closes the thread's open group of copies (cp.async.commit_group).
void async_copy_commit();
// Lands every copy of this thread's committed groups except the newest
// `pending` groups (cp.async.wait_group pending; wait_all commits first and
// passes 0).
void async_copy_wait(int pending);

// The compute capability of the device the running kernel runs on (86 for 8.6).
int device_compute_capability();

// A kernel reached an instruction the CPU device does not emulate (CuTe's own
// architecture-specific atoms): the launch fails with cudaErrorNotSupported and
// the message names the instruction.
[[noreturn]] void refuse_instruction(const char* what);

// A kernel that needs what the CPU device does not run calls this first
// thing: the launch fails with cudaErrorNotSupported and names the kernel
// and the feature.
[[noreturn]] void refuse_kernel(const char* kernel, const char* feature);

// The first statement of a `__cluster_dims__(x, y, z)` kernel in the CPU tree
// (sim/cmake/rewrite_cu.cmake puts it there): a launch without clusters is
// run again in clusters of that shape, and one with another shape fails with
// cudaErrorInvalidClusterSize.
void kernel_cluster_dims(unsigned x, unsigned y, unsigned z);

// The first statement of a `__launch_bounds__(threads[, ...])` kernel in the
// CPU tree (sim/cmake/rewrite_cu.cmake): a launch of more threads per block
// fails with cudaErrorLaunchOutOfResources before any thread goes on, as the
// GPU refuses it, and cudaFuncGetAttributes reports the bound.
void kernel_launch_bounds(unsigned max_threads, unsigned min_blocks = 0, unsigned max_cluster_blocks = 0);

}  // namespace korvane::sim
