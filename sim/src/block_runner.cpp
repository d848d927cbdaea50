// The block runner's life cycle: setting up a block, sweeping its fibers,
// __syncthreads, thread exit and launch failures.
#include "block_runner.h"

#include "kernel_names.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "async_hazards.h"
#include "bulk_landing.h"
#include "cluster.h"
#include "mbarrier_word.h"
#include "shared_space.h"
#include "shared_variables.h"
#include "state.h"
#include "thread_order.h"

// Built-in variables of the fiber that runs (korvane_sim/device_runtime.h).
thread_local uint3 threadIdx;
// threadIdx is rewritten by resume each time a fiber is switched in, while these three are set
// once per block in run_member and hold for all of its fibers.
thread_local uint3 blockIdx;
thread_local uint3 blockDim;
thread_local uint3 gridDim;

namespace korvane::sim {
namespace {

// The runner whose block is executing on this host thread. run_member sets it around schedule and
// afterwards restores the value it found, so a block run while another's cluster stalls leaves the
// outer runner active again.
thread_local BlockRunner* tls_active = nullptr;

}  // namespace

// One runner per host thread, kept for the thread's lifetime, so its pool of fiber stacks is
// reused by every block that thread runs.
BlockRunner& BlockRunner::of_this_thread() {
  thread_local BlockRunner runner;
  return runner;
}

BlockRunner* BlockRunner::active() { return tls_active; }

// Outside a kernel there is no block to fail, so the process aborts. Inside one, an older device
// ends the launch through fail, which never returns here.
BlockRunner& BlockRunner::for_instruction(const char* what, int cc) {
  if (tls_active == nullptr) {
    std::fprintf(stderr, "korvane sim: %s called outside a kernel\n", what);
    std::abort();
  }
  tls_active->require_compute_capability(cc, what);
  return *tls_active;
}

BlockRunner::~BlockRunner() = default;

// A freed stack is reused last-in first-out before a new one is allocated. stacks_ owns every
// stack; free_stacks_ only borrows pointers into it.
FiberStack* BlockRunner::take_stack() {
  if (free_stacks_.empty()) {
    stacks_.push_back(std::make_unique<FiberStack>(fiber_stack_bytes()));
    return stacks_.back().get();
  }
  FiberStack* stack = free_stacks_.back();
  free_stacks_.pop_back();
  return stack;
}

// Nulling the pointer makes a second call a no-op, which matters because resume returns ended
// fibers and run_member then returns every fiber again.
void BlockRunner::give_back(Fiber& fiber) {
  if (fiber.stack != nullptr) free_stacks_.push_back(fiber.stack);
  fiber.stack = nullptr;
}

// A half-open overlap test against every stack made, free or in use. With base 0x1000 and size
// 0x100, p = 0xff8 with 16 bytes gives first + bytes = 0x1008 > 0x1000 and first < 0x1100, so it
// overlaps.
bool BlockRunner::in_local_memory(const void* p, std::size_t bytes) const {
  const auto first = reinterpret_cast<std::uintptr_t>(p);
  for (const auto& stack : stacks_) {
    const auto base = reinterpret_cast<std::uintptr_t>(stack->base());
    if (first < base + stack->size() && first + bytes > base) return true;
  }
  return false;
}

// With grid (4,3,1), block (1,2,0) gives (0 * 3 + 2) * 4 + 1 = 9.
std::uint64_t BlockRunner::linear_block() const {
  const uint3 b = cluster_->block_index(rank_);
  return (std::uint64_t{b.z} * launch_->grid.y + b.y) * launch_->grid.x + b.x;
}

// The owner is found by comparing area addresses with each cluster member's dynamic area. The
// offset is relative to that area's base, so its sign tells before start from past end. The thread
// is marked Done and switched away for good, and resume then returns its stack.
void BlockRunner::stop_at_shared_fault() {
  {
    const DynamicSharedArea& area = *fault_area_;
    std::string owner = "the block's dynamic shared memory";
    if (&area != &dynamic_) {
      owner = "the dynamic shared memory of another block";
      for (unsigned r = 0; r < cluster_->size(); ++r) {
        const BlockRunner* block = cluster_->block(r);
        if (block != nullptr && &block->dynamic_area() == &area) {
          owner = "the dynamic shared memory of block rank " + std::to_string(r) + " of its cluster";
        }
      }
    }
    const auto offset = static_cast<std::ptrdiff_t>(fault_address_ - reinterpret_cast<std::uintptr_t>(area.base()));
    record_failure(cudaErrorIllegalAddress, where() + ": a " + (fault_store_ ? "store" : "load") + " outside " + owner +
                                                ", at offset " + std::to_string(offset) + " of its " +
                                                std::to_string(area.bytes()) + " bytes (" +
                                                (offset < 0 ? "before its start)" : "past its end)"));
  }
  Fiber& fiber = *current_;
  fiber.state = FiberState::Done;  // never resumed: nothing of it is unwound
  switch_fiber(fiber.context, scheduler_, /*from_ends=*/true);
  __builtin_unreachable();
}

// Entry of every fiber. It is static, so the runner comes from tls_active. Only a body that
// returns normally goes through thread_exited; a failed block's thread leaves through the Unwind
// thrown by wait_here and skips that bookkeeping.
void BlockRunner::fiber_main(void* argument) {
  auto* fiber = static_cast<Fiber*>(argument);
  BlockRunner& runner = *tls_active;
  fiber_started(runner.scheduler_);
  try {
    runner.launch_->thread_body(runner.launch_->closure);
    runner.thread_exited(*fiber);
  } catch (const Unwind&) {
    fiber->state = FiberState::Done;  // the block failed: nothing more of this thread runs
  }
  switch_fiber(fiber->context, runner.scheduler_, /*from_ends=*/true);
  __builtin_unreachable();
}

// A stack is taken only on first resume, so threads that never start cost none. threadIdx is set
// before the switch so the thread sees its own index, and an ended fiber gives its stack back as
// soon as control returns.
void BlockRunner::resume(Fiber& fiber) {
  if (fiber.state == FiberState::NotStarted) {
    fiber.stack = take_stack();
    make_fiber(fiber.context, fiber.stack->base(), fiber.stack->size(), &BlockRunner::fiber_main, &fiber);
  }
  fiber.state = FiberState::Running;
  current_ = &fiber;
  threadIdx = fiber.index;
  switch_fiber(scheduler_, fiber.context);
  current_ = nullptr;
  if (fiber.state == FiberState::Done) give_back(fiber);
}

// The state must be set before switching, because the scheduler picks fibers to resume by state
// alone.
void BlockRunner::wait_here(Fiber& fiber, FiberState state) {
  fiber.state = state;
  switch_fiber(fiber.context, scheduler_);
  // Resumed by the scheduler, which restored threadIdx; or, after the block
  // failed or was abandoned, to unwind this thread's frames.
  if (unwinding_) throw Unwind{};
}

// A launch without clusters runs as a cluster of one block at rank 0, and the cluster collects the
// error and message.
cudaError_t BlockRunner::run(const KernelLaunch& launch, uint3 index, std::string& message) {
  ClusterRun cluster(launch, index, false);
  run_member(cluster, 0);
  return cluster.wait_all(message);
}

// The thread index follows x fastest. For a block 8x4x2, i = 37 gives x = 37 % 8 = 5, y = (37 / 8)
// % 4 = 0 and z = 37 / 32 = 1.
void BlockRunner::prepare(const KernelLaunch& launch, ClusterRun& cluster, unsigned rank) {
  const unsigned bx = launch.block.x, by = launch.block.y;
  const unsigned n = launch.block.x * launch.block.y * launch.block.z;
  launch_ = &launch;
  cluster_ = &cluster;
  rank_ = rank;
  fibers_.assign(n, Fiber{});
  for (unsigned i = 0; i < n; ++i) {
    fibers_[i].linear = i;
    fibers_[i].index = uint3{i % bx, (i / bx) % by, i / (bx * by)};
  }
  // Only real lanes are live: n = 40 gives two warps, the second with 8 lanes and mask 0xff.
  warps_.assign((n + 31) / 32, Warp{});
  for (unsigned w = 0; w < warps_.size(); ++w) {
    const unsigned lanes = std::min(32u, n - w * 32);
    warps_[w].live = lanes == 32 ? 0xffffffffu : (1u << lanes) - 1;
  }
  // One arrival counter per 128-thread warpgroup, rounded up so a partial last group gets one.
  warpgroup_arrived_.assign((n + 127) / 128, 0);
  for (NamedBarrier& b : named_) b = NamedBarrier{0, 0, std::vector<unsigned>(warps_.size(), 0)};
  async_.reset(n);
  wgmma_.reset((n + 127) / 128);
  // The launch's register count is rounded up to a multiple of 8; for example 37 becomes 40.
  thread_registers_.assign(n, static_cast<std::uint16_t>((launch.registers + 7) / 8 * 8));
  free_registers_ = 0;
  live_ = n;
  done_ = 0;
  arrived_ = 0;
  generation_ = 0;
  count_ = 0;
  all_ = true;
  any_ = false;
  failed_ = false;
  error_ = cudaSuccess;
  // The placement turns with the block's linear index (dynamic_shared_area.h).
  constexpr DynamicSharedArea::Placement kPlacements[] = {DynamicSharedArea::Placement::Aligned,
                                                          DynamicSharedArea::Placement::EndAtGuard,
                                                          DynamicSharedArea::Placement::StartAtGuard};
  // For linear block 9, 9 % 3 = 0 picks Aligned, block 10 EndAtGuard and block 11 StartAtGuard.
  dynamic_.prepare(launch.shared_bytes, kPlacements[linear_block() % 3]);
  mbarriers_.clear();
}

// When the cluster refuses entry the block body is skipped, but stacks are still returned and the
// rank still leaves the cluster.
void BlockRunner::run_member(ClusterRun& cluster, unsigned rank) {
  prepare(cluster.launch(), cluster, rank);
  if (cluster.enter(rank, *this)) {
    blockIdx = cluster.block_index(rank);
    blockDim = uint3{launch_->block.x, launch_->block.y, launch_->block.z};
    gridDim = uint3{launch_->grid.x, launch_->grid.y, launch_->grid.z};
    BlockRunner* outer = tls_active;
    tls_active = this;
    schedule();
    // record_failure keeps only the first error, so the order of these end-of-block checks decides
    // which message is reported. Unfinished mbarrier phases are checked only for a block whose
    // threads all ended without failing.
    if (!failed_ && done_ == fibers_.size()) {
      // The block ended: a barrier in the middle of a phase got other arrivals than its count.
      std::string unfinished = unfinished_mbarrier_phases(*this);
      if (!unfinished.empty()) record_failure(cudaErrorLaunchFailure, std::move(unfinished));
    }
    // A store past (or before) a static shared variable changed its canary.
    if (std::string stray; take_shared_stray_write(stray)) {
      record_failure(cudaErrorIllegalAddress, where() + ": " + stray);
    }
    if (std::ptrdiff_t offset = 0; dynamic_.take_stray_write(offset)) {
      record_failure(cudaErrorIllegalAddress,
                     where() + ": a store outside the block's dynamic shared memory changed the byte at offset " +
                         std::to_string(offset) + " of its " + std::to_string(dynamic_.bytes()) + " bytes (" +
                         (offset < 0 ? "before its start)" : "past its end)"));
    }
    // Stopped threads unwind after the checks and while this runner is still active; tls_active is
    // restored only afterwards.
    unwind_stopped_threads();
    tls_active = outer;
    if (failed_) cluster.fail(error_, message_);
  }
  for (Fiber& f : fibers_) give_back(f);
  cluster.leave(rank);
}

// Sweeps the fibers in the launch's thread order until all have ended; each
// sweep runs every runnable fiber up to its next wait. With nothing runnable
// the cluster decides: another block runs, pollers time out, or the launch
// deadlocked.
void BlockRunner::schedule() {
  const unsigned n = static_cast<unsigned>(fibers_.size());
  const std::uint64_t block = linear_block();
  const bool shuffled = launch_->thread_order == ThreadOrder::Shuffle;
  // The first order uses sweep 0. In Shuffle mode each later sweep is rearranged with its own
  // sweep number, so successive sweeps visit threads in different orders.
  arrange_threads(launch_->thread_order, launch_->thread_order_seed, block, 0, n, order_);
  for (std::uint64_t sweep = 1; done_ < n && !failed_; ++sweep) {
    bool progressed = false;
    for (unsigned i = 0; i < n && !failed_; ++i) {
      Fiber& f = fibers_[order_[i]];
      if (f.state == FiberState::NotStarted || f.state == FiberState::Ready) {
        resume(f);
        progressed = true;
      }
    }
    if (shuffled) arrange_threads(ThreadOrder::Shuffle, launch_->thread_order_seed, block, sweep, n, order_);
    // The cluster is consulted only after a full sweep in which no fiber could run.
    if (progressed || failed_ || done_ == n) continue;
    if (!cluster_->stall(rank_)) return;  // abandoned: the cluster holds the error
  }
  // This block's own bulk copies are landed only when its threads all ended without a failure.
  if (!failed_) land_own_copies(*cluster_, rank_);
}

// The threads of a failed or abandoned block stop wherever they wait. Each is
// resumed once more to unwind its frames, so that their locals (a message
// being built, a container) are destroyed before the stack goes back to the pool.
void BlockRunner::unwind_stopped_threads() {
  // While unwinding_ is set, every wait_here throws Unwind on resumption. Not-started fibers have
  // no frames, and Done fibers have nothing left to unwind.
  unwinding_ = true;
  for (Fiber& f : fibers_) {
    if (f.state != FiberState::NotStarted && f.state != FiberState::Done) resume(f);
  }
  unwinding_ = false;
}

// A fiber counts as polling while it still polls, or when a timeout made it Ready but it has not
// run yet. Fibers are grouped by what they wait for, compared as strings, and each group lists
// distinct offsets; watches outside dynamic shared memory give -1 and are left out.
std::string BlockRunner::describe_waits() const {
  unsigned at_barrier = 0, at_warp = 0, at_group = 0, at_named = 0;
  // Polling threads by what they wait for, with the dynamic shared offsets of
  // the words they poll (mbarriers), in order of first appearance.
  struct Polled {
    const char* what;
    unsigned threads;
    std::vector<std::ptrdiff_t> offsets;
  };
  std::vector<Polled> polled;
  for (const Fiber& f : fibers_) {
    at_barrier += f.state == FiberState::AtBarrier;
    at_warp += f.state == FiberState::AtWarp;
    at_group += f.state == FiberState::AtWarpgroup;
    at_named += f.state == FiberState::AtNamedBarrier;
    if (f.state != FiberState::Polling && !(f.state == FiberState::Ready && f.timed_out)) continue;
    auto p = std::find_if(polled.begin(), polled.end(),
                          [&](const Polled& q) { return std::strcmp(q.what, f.waiting_for) == 0; });
    if (p == polled.end()) p = polled.insert(polled.end(), Polled{f.waiting_for, 0, {}});
    ++p->threads;
    const std::ptrdiff_t offset = dynamic_shared_offset(f.watch);
    if (offset >= 0 && std::find(p->offsets.begin(), p->offsets.end(), offset) == p->offsets.end()) {
      p->offsets.push_back(offset);
    }
  }
  const uint3 b = cluster_->block_index(rank_);
  std::string text = "block (" + std::to_string(b.x) + "," + std::to_string(b.y) + "," + std::to_string(b.z) +
                     "): " + std::to_string(at_barrier) + " threads wait at __syncthreads, " +
                     std::to_string(at_warp) + " in a warp collective whose other lanes never arrive, ";
  if (at_group > 0) text += std::to_string(at_group) + " in a warpgroup instruction the rest of the warpgroup never reaches, ";
  if (at_named > 0) text += std::to_string(at_named) + " at a named barrier that never fills, ";
  for (const Polled& p : polled) {
    text += std::to_string(p.threads) + " wait on " + p.what + " that never completes";
    for (std::size_t i = 0; i < p.offsets.size(); ++i) {
      text += i == 0 ? (p.offsets.size() == 1 ? " (dynamic shared offset " : " (dynamic shared offsets ") : ", ";
      text += std::to_string(p.offsets[i]);
    }
    text += p.offsets.empty() ? ", " : "), ";
  }
  return text + std::to_string(done_) + " exited";
}

// Only the first failure of the block is kept; later calls change nothing.
void BlockRunner::record_failure(cudaError_t error, std::string message) {
  if (!failed_) {
    failed_ = true;
    error_ = error;
    message_ = std::move(message);
  }
}

// The failing thread parks like a barrier waiter. schedule stops on failed_, and the thread runs
// again only in unwind_stopped_threads, where wait_here throws, so abort is reached only if that
// never happens.
void BlockRunner::fail(cudaError_t error, std::string message) {
  record_failure(error, std::move(message));
  Fiber& fiber = *current_;
  wait_here(fiber, FiberState::AtBarrier);  // resumed only to unwind: wait_here throws
  std::abort();
}

// Pending copies drain first so they land before the thread counts as ended. The lowest lane
// waiting in a warp instruction, found with ctz, names the instruction in the message. The exit
// can complete waits: with 64 threads, 63 at __syncthreads and one exiting, live_ drops to 63 and
// equals arrived_.
void BlockRunner::thread_exited(Fiber& fiber) {
  // Copies still in flight land before the block ends, as they would on a GPU.
  async_.drain(fiber.linear);
  fiber.state = FiberState::Done;
  ++done_;
  --live_;
  const unsigned warp_index = fiber.linear / 32;
  Warp& warp = warps_[warp_index];
  warp.live &= ~(1u << (fiber.linear % 32));
  if (warp.at_instruction != 0) {
    const unsigned first = static_cast<unsigned>(__builtin_ctz(warp.at_instruction));
    record_failure(cudaErrorLaunchFailure,
                   where() + ": lane " + std::to_string(fiber.linear % 32) + " ended while other lanes of its warp wait in " +
                       fibers_[warp_index * 32 + first].instruction->name);
  }
  if (!warpgroup_arrived_.empty() && warpgroup_arrived_[fiber.linear / 128] != 0) {
    record_failure(cudaErrorLaunchFailure,
                   where() + " ended while other threads of its warpgroup wait in a warpgroup instruction");
  }
  // A barrier, named barrier or collective may have been waiting only for this thread.
  if (arrived_ > 0 && arrived_ == live_) release_barrier();
  // The exited lane has left the live mask, so a warp whose remaining lanes had all arrived at a
  // named barrier can now count.
  for (unsigned id = 0; id < 16; ++id) {
    if (named_[id].threads != 0 && named_[id].lanes[warp_index] != 0) count_named_warp(id, warp_index);
  }
  cluster_->thread_exited(fiber.cluster_arrived && !cluster_->cluster_phase_done(fiber.cluster_phase));
  // Waiting lanes are grouped by the mask they passed, and try_complete runs once per distinct
  // mask; every lane with that mask is cleared from pending first, so the loop ends.
  unsigned pending = warp.waiting;
  while (pending != 0) {
    const unsigned lane = static_cast<unsigned>(__builtin_ctz(pending));
    const unsigned mask = fibers_[warp_index * 32 + lane].mask;
    for (unsigned l = 0; l < 32; ++l) {
      if ((pending >> l) & 1u && fibers_[warp_index * 32 + l].mask == mask) pending &= ~(1u << l);
    }
    try_complete(warp, warp_index, mask);
  }
}

// The slot is read before arriving because a release increments generation_. Mode 1 returns the
// count of non-zero predicates, 2 whether all were non-zero, 3 whether any was. The releasing
// thread waits as Ready so it goes on in sweep order rather than first.
int BlockRunner::barrier(int mode, int predicate) {
  Fiber& fiber = *current_;
  const unsigned slot = generation_ & 1u;
  count_ += predicate != 0;
  all_ = all_ && predicate != 0;
  any_ = any_ || predicate != 0;
  ++arrived_;
  if (arrived_ == live_) {
    release_barrier();
    wait_here(fiber, FiberState::Ready);  // it goes on in the thread order, like those it released
  } else {
    wait_here(fiber, FiberState::AtBarrier);
  }
  switch (mode) {
    case 1: return results_[slot][0];
    case 2: return results_[slot][1];
    case 3: return results_[slot][2];
    default: return 0;
  }
}

// Results go to the slot of the ending generation; the other slot still holds the previous results
// for threads that have not read them yet.
void BlockRunner::release_barrier() {
  const unsigned slot = generation_ & 1u;
  results_[slot][0] = count_;
  results_[slot][1] = all_ ? 1 : 0;
  results_[slot][2] = any_ ? 1 : 0;
  ++generation_;
  arrived_ = 0;
  count_ = 0;
  all_ = true;
  any_ = false;
  for (Fiber& f : fibers_) {
    if (f.state == FiberState::AtBarrier) f.state = FiberState::Ready;
  }
}

std::string BlockRunner::where() const {
  const uint3 b = cluster_->block_index(rank_);
  std::string text = std::string(launch_name(*launch_)) + " block (" + std::to_string(b.x) + "," + std::to_string(b.y) +
                     "," + std::to_string(b.z) + ")";
  if (current_ != nullptr) text += ", thread " + std::to_string(current_->linear);
  return text;
}

// Capabilities are major * 10 + minor, so 90 prints as 9.0.
void BlockRunner::require_compute_capability(int cc, const char* what) {
  if (launch_->compute_capability >= cc) return;
  fail(cudaErrorLaunchFailure, where() + ": " + what + " needs compute capability " + std::to_string(cc / 10) + "." +
                                   std::to_string(cc % 10) + ", the device has " +
                                   std::to_string(launch_->compute_capability / 10) + "." +
                                   std::to_string(launch_->compute_capability % 10));
}

void BlockRunner::async_copy(void* destination, const void* source, int copy_bytes, int source_bytes) {
  require_compute_capability(80, "cp.async");
  // Only 4, 8 or 16 byte copies are accepted, with a source size from 0 up to the copy size.
  if ((copy_bytes != 4 && copy_bytes != 8 && copy_bytes != 16) || source_bytes < 0 || source_bytes > copy_bytes) {
    fail(cudaErrorLaunchFailure, where() + ": cp.async of " + std::to_string(copy_bytes) + " bytes with source size " +
                                     std::to_string(source_bytes));
  }
  // Since the size is a power of two, size - 1 masks the low bits: for 16 bytes any address with
  // one of its low 4 bits set fails.
  const auto alignment = static_cast<std::uintptr_t>(copy_bytes) - 1;
  if ((reinterpret_cast<std::uintptr_t>(destination) & alignment) != 0 ||
      (reinterpret_cast<std::uintptr_t>(source) & alignment) != 0) {
    fail(cudaErrorMisalignedAddress,
         where() + ": cp.async of " + std::to_string(copy_bytes) + " bytes needs addresses aligned to its size");
  }
  require_shared(*this, destination, static_cast<std::size_t>(copy_bytes), "cp.async", "destination");
  check_wgmma_readers(*this, *this, destination, static_cast<std::size_t>(copy_bytes), "cp.async");
  // With completion at issue the copy lands at once: a 16-byte copy with a source size of 4 writes
  // 4 source bytes followed by 12 zeros. Otherwise it is queued for the thread until commit and
  // wait or thread exit.
  if (launch_->async_at_issue) {
    unsigned char bytes[16] = {};  // the zero fill beyond the source size
    if (source_bytes > 0) std::memcpy(bytes, source, static_cast<std::size_t>(source_bytes));
    std::memcpy(destination, bytes, static_cast<std::size_t>(copy_bytes));
    return;
  }
  async_.issue(current_->linear, destination, source, copy_bytes, source_bytes);
}

// Reports an instruction the CPU device cannot emulate as cudaErrorNotSupported and never returns.
void BlockRunner::refuse(const char* what) {
  fail(cudaErrorNotSupported, where() + " uses an instruction the CPU device does not emulate: " + what);
}

}  // namespace korvane::sim
