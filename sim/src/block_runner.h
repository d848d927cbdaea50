#pragma once
// Runs one thread block on the calling host thread: one fiber per GPU thread,
// switched only at barriers, waits, warp collectives and thread exit, in the
// launch's thread order (korvane_sim/control.h, ThreadOrder). Fibers
// start lazily and give their stack back when they end, so a barrier-free
// kernel needs one stack per host thread and a block with barriers one per
// thread. The block belongs to a cluster (cluster.h), of one block unless the
// launch asks for more; when none of its threads can go on, the cluster lets
// its other blocks run.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "async_copies.h"
#include "dynamic_shared_area.h"
#include "fiber.h"
#include "korvane_sim/device_runtime.h"
#include "korvane_sim/kernel_launch.h"
#include "warpgroup_mma.h"

namespace korvane::sim {

class ClusterRun;

class BlockRunner {
 public:
  // The runner of the calling host thread (made on first use).
  static BlockRunner& of_this_thread();
  // The runner executing a block on this host thread, or null outside kernels.
  static BlockRunner* active();
  // The running block for an instruction that needs compute capability `cc`
  // (e.g. 90): ends the launch on an older device; aborts outside kernels.
  static BlockRunner& for_instruction(const char* what, int cc);

  // Runs block `index` of a launch without clusters. Returns cudaSuccess, or
  // the error that ended the block with a message.
  cudaError_t run(const KernelLaunch& launch, uint3 index, std::string& message);
  // Runs the block of `rank` as a member of `cluster` (its result goes to the cluster).
  void run_member(ClusterRun& cluster, unsigned rank);

  // ---- device-side operations of the running fiber --------------------------
  int barrier(int mode, int predicate);
  std::uint64_t warp_collective(WarpOp op, unsigned mask, std::uint64_t value, int argument, int width);
  unsigned live_mask_of_current_warp() const;
  void warp_synchronous(const WarpInstruction& instruction, void* operands);
  // All 128 threads of the caller's warpgroup (warps 4g .. 4g + 3) meet; the
  // last to arrive runs `instruction` over their operands (thread order).
  void warpgroup_synchronous(const WarpInstruction& instruction, void* operands);
  // bar.sync / bar.arrive on named barrier `id` (0..15) with `threads` (a
  // multiple of 32) taking part; a warp arrives once all its live lanes have.
  void named_barrier(unsigned id, unsigned threads, bool wait);
  // Suspends the calling thread until `watch` is woken (wake) or every block
  // of the cluster is stuck; returns true in that second case (a timeout).
  bool poll(const void* watch, const char* what);
  // Makes the threads polling `watch` runnable again.
  void wake(const void* watch);
  // The running thread has just signalled an mbarrier: if its warpgroup has
  // wgmma operations in flight, which may still read their shared operands
  // on a GPU, it goes on only once nothing else of its cluster can run.
  void yield_while_wgmma_in_flight();
  // Makes the threads held by yield_while_wgmma_in_flight runnable again;
  // false when there were none.
  bool release_yielded();
  void time_out_polls();
  void async_copy(void* destination, const void* source, int copy_bytes, int source_bytes);
  void async_copy_commit() { async_.commit(current_->linear); }
  void async_copy_wait(int pending) { async_.wait(current_->linear, pending); }
  int compute_capability() const { return launch_->compute_capability; }
  // Fails the launch unless the device is at least compute capability `cc` (e.g. 90).
  void require_compute_capability(int cc, const char* what);
  [[noreturn]] void refuse(const char* what);
  // The dynamic shared base: exactly the launch's bytes, aligned to the
  // largest alignment the kernel's declarations asked for (16 bytes at least)
  // and placed as dynamic_shared_area.h describes.
  void* dynamic_shared() { return dynamic_.base(); }
  void declare_dynamic_alignment(std::size_t alignment) { dynamic_.align(alignment); }
  std::size_t dynamic_shared_bytes() const { return dynamic_.bytes(); }
  const DynamicSharedArea& dynamic_area() const { return dynamic_; }
  // The offset of p in the block's dynamic shared memory, or -1 outside it.
  std::ptrdiff_t dynamic_shared_offset(const void* p) const {
    const auto at = reinterpret_cast<std::uintptr_t>(p);
    const auto base = reinterpret_cast<std::uintptr_t>(dynamic_.base());
    return at >= base && at < base + dynamic_shared_bytes() ? static_cast<std::ptrdiff_t>(at - base) : -1;
  }
  // From the fault handler (plain stores only): the running thread's load or
  // store at `address` reached a guard page of `area`.
  void note_shared_fault(const DynamicSharedArea& area, std::uintptr_t address, bool store) {
    fault_area_ = &area;
    fault_address_ = address;
    fault_store_ = store;
  }
  // Where the thread that faulted resumes: fails the launch with
  // cudaErrorIllegalAddress, naming the kernel, block, thread and the offset,
  // and ends the thread without unwinding it (its frames lie on a stack no
  // exception can cross).
  [[noreturn]] void stop_at_shared_fault();
  // Whether [p, p + bytes) overlaps the stack of a fiber of this host thread:
  // a GPU thread's local memory.
  bool in_local_memory(const void* p, std::size_t bytes) const;
  [[noreturn]] void fail(cudaError_t error, std::string message);
  ClusterRun& cluster() { return *cluster_; }
  const KernelLaunch& launch() const { return *launch_; }
  unsigned rank() const { return rank_; }
  unsigned current_thread() const { return current_->linear; }
  // The linear index of the thread whose fiber runs, or -1 between fibers;
  // plain reads only, for the memory guard's fault handler.
  long running_thread() const { return current_ != nullptr ? static_cast<long>(current_->linear) : -1; }
  WarpgroupMma& warpgroup_mma() { return wgmma_; }
  // setmaxnreg for the running thread (korvane_sim/warpgroup.h).
  void set_max_registers(bool increase, unsigned registers);
  // The block and thread running, for messages ("kernel block (x,y,z), thread t").
  std::string where() const;
  // The waits of this block's threads, for a deadlock message.
  std::string describe_waits() const;
  // The mbarriers this block initialised and has not invalidated, each with
  // its arrival count; checked when the block ends (mbarrier_word.h).
  struct MbarrierRecord {
    std::uint64_t* word;
    std::uint32_t count;
  };
  void record_mbarrier(std::uint64_t* word, std::uint32_t count);
  void forget_mbarrier(const std::uint64_t* word);
  const std::vector<MbarrierRecord>& mbarriers() const { return mbarriers_; }
  // The phase of the cluster barrier the running thread arrived in; false if
  // it has not arrived since its last wait.
  bool take_cluster_arrival(std::uint64_t& phase);
  void set_cluster_arrival(std::uint64_t phase);

  BlockRunner() = default;
  ~BlockRunner();
  BlockRunner(const BlockRunner&) = delete;
  BlockRunner& operator=(const BlockRunner&) = delete;

 private:
  enum class FiberState : std::uint8_t {
    NotStarted,
    Ready,
    Running,
    AtBarrier,
    AtWarp,
    AtWarpgroup,
    AtNamedBarrier,
    Polling,
    Yielded,  // runnable only once nothing else of the cluster can run
    Done
  };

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
    // The warp- or warpgroup-synchronous instruction this fiber waits in, and its operands.
    const WarpInstruction* instruction = nullptr;
    void* operands = nullptr;
    // What a polling fiber waits for, and whether it was woken by a timeout.
    const void* watch = nullptr;
    const char* waiting_for = nullptr;
    bool timed_out = false;
    // Cluster barrier: the phase this thread arrived in, until it waits.
    bool cluster_arrived = false;
    std::uint64_t cluster_phase = 0;
    unsigned named_id = 0;
  };

  struct Warp {
    unsigned live = 0;            // lanes that exist and have not exited
    unsigned waiting = 0;         // lanes inside a collective
    unsigned at_instruction = 0;  // lanes inside a warp-synchronous instruction
  };

  struct NamedBarrier {
    unsigned threads = 0;       // expected arrivals of the current use, 0 when idle
    unsigned arrived = 0;       // threads counted so far (32 per arrived warp)
    std::vector<unsigned> lanes;  // per warp: lanes that arrived, until the warp counts
  };

  static void fiber_main(void* fiber);
  void prepare(const KernelLaunch& launch, ClusterRun& cluster, unsigned rank);
  void schedule();
  void resume(Fiber& fiber);
  void wait_here(Fiber& fiber, FiberState state);
  void thread_exited(Fiber& fiber);
  void release_barrier();
  void record_failure(cudaError_t error, std::string message);
  bool try_complete(Warp& warp, unsigned warp_index, unsigned mask);
  void execute_together(Fiber* threads, unsigned count, const WarpInstruction& instruction, const std::string& who,
                        const char* kind);
  void count_named_warp(unsigned id, unsigned warp_index);
  void release_named(unsigned id);
  FiberStack* take_stack();
  void give_back(Fiber& fiber);
  void unwind_stopped_threads();
  // The block's index in the grid, x fastest (set once prepare has run).
  std::uint64_t linear_block() const;

  // Thrown where a stopped thread of a failed block resumes, caught in fiber_main.
  struct Unwind {};

  const KernelLaunch* launch_ = nullptr;
  ClusterRun* cluster_ = nullptr;
  unsigned rank_ = 0;
  FiberContext scheduler_;
  Fiber* current_ = nullptr;
  std::vector<Fiber> fibers_;
  std::vector<unsigned> order_;  // the fibers in the order of the current sweep
  std::vector<Warp> warps_;
  std::vector<unsigned> warpgroup_arrived_;
  NamedBarrier named_[16];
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
  WarpgroupMma wgmma_;
  // setmaxnreg: each thread's registers and what the block's pool has free.
  std::vector<std::uint16_t> thread_registers_;
  long long free_registers_ = 0;
  DynamicSharedArea dynamic_;
  const DynamicSharedArea* fault_area_ = nullptr;
  std::uintptr_t fault_address_ = 0;
  bool fault_store_ = false;
  std::vector<MbarrierRecord> mbarriers_;
};

}  // namespace korvane::sim
