#pragma once
// Runs one thread block on the calling host thread: one fiber per GPU thread,
// switched only at barriers, warp collectives and thread exit. Fibers start
// lazily and give their stack back when they end, so a barrier-free kernel
// needs one stack per host thread and a block with barriers one per thread.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "async_copies.h"
#include "fiber.h"
#include "korvane_sim/device_runtime.h"
#include "korvane_sim/kernel_launch.h"

namespace korvane::sim {

class BlockRunner {
 public:
  // The runner of the calling host thread (made on first use).
  static BlockRunner& of_this_thread();
  // The runner executing a block on this host thread, or null outside kernels.
  static BlockRunner* active();

  // Runs block `index` of `launch`. Returns cudaSuccess, or the error that
  // ended the block with a message.
  cudaError_t run(const KernelLaunch& launch, uint3 index, std::string& message);

  // Device-side operations of the running fiber.
  int barrier(int mode, int predicate);
  std::uint64_t warp_collective(WarpOp op, unsigned mask, std::uint64_t value, int argument, int width);
  unsigned live_mask_of_current_warp() const;
  void warp_synchronous(const WarpInstruction& instruction, void* operands);
  void async_copy(void* destination, const void* source, int copy_bytes, int source_bytes);
  void async_copy_commit() { async_.commit(current_->linear); }
  void async_copy_wait(int pending) { async_.wait(current_->linear, pending); }
  int compute_capability() const { return launch_->compute_capability; }
  [[noreturn]] void refuse(const char* what);
  void* dynamic_shared() { return dynamic_shared_.get(); }
  [[noreturn]] void fail(cudaError_t error, std::string message);

  BlockRunner() = default;
  ~BlockRunner();
  BlockRunner(const BlockRunner&) = delete;
  BlockRunner& operator=(const BlockRunner&) = delete;

 private:
  enum class FiberState : std::uint8_t { NotStarted, Ready, Running, AtBarrier, AtWarp, Done };

  struct Fiber {
    FiberContext context;
    FiberStack* stack = nullptr;
    uint3 index{};
    unsigned linear = 0;
    FiberState state = FiberState::NotStarted;
    // The collective this fiber waits in, and its result.
    WarpOp op = WarpOp::Sync;
    unsigned mask = 0;
    int argument = 0;
    int width = 32;
    std::uint64_t value = 0;
    std::uint64_t result = 0;
    // The warp-synchronous instruction this fiber waits in, and its operands.
    const WarpInstruction* instruction = nullptr;
    void* operands = nullptr;
  };

  struct Warp {
    unsigned live = 0;     // lanes that exist and have not exited
    unsigned waiting = 0;  // lanes inside a collective
    unsigned at_instruction = 0;  // lanes inside a warp-synchronous instruction
  };

  static void fiber_main(void* fiber);
  void resume(Fiber& fiber);
  void wait_here(Fiber& fiber, FiberState state);
  void thread_exited(Fiber& fiber);
  void release_barrier();
  void record_failure(cudaError_t error, std::string message);
  std::string where() const;
  bool try_complete(Warp& warp, unsigned warp_index, unsigned mask);
  FiberStack* take_stack();
  void give_back(Fiber& fiber);
  void ensure_dynamic_shared(std::size_t bytes);
  std::string describe_deadlock() const;
  void unwind_stopped_threads();

  // Thrown where a stopped thread of a failed block resumes, caught in fiber_main.
  struct Unwind {};

  const KernelLaunch* launch_ = nullptr;
  FiberContext scheduler_;
  Fiber* current_ = nullptr;
  std::vector<Fiber> fibers_;
  std::vector<Warp> warps_;
  std::vector<std::unique_ptr<FiberStack>> stacks_;  // every stack this runner made
  std::vector<FiberStack*> free_stacks_;
  unsigned live_ = 0;
  unsigned done_ = 0;
  // Barrier: arrivals of the current generation and their reductions; the
  // results of a finished generation stay readable until the next one ends
  // (double-buffered by generation parity).
  unsigned arrived_ = 0;
  unsigned generation_ = 0;
  int count_ = 0;
  bool all_ = true;
  bool any_ = false;
  int results_[2][3] = {};
  bool failed_ = false;
  bool unwinding_ = false;  // resumed threads unwind instead of going on
  cudaError_t error_ = cudaSuccess;
  std::string message_;
  AsyncCopies async_;
  // Allocated with the GPU's 1 KiB alignment, so released with it too.
  struct AlignedDelete {
    void operator()(unsigned char* p) const;
  };
  std::unique_ptr<unsigned char[], AlignedDelete> dynamic_shared_;
  std::size_t dynamic_capacity_ = 0;
};

}  // namespace korvane::sim
