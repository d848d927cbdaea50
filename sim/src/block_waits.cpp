// Waits of the block runner beyond __syncthreads: polling waits (mbarrier
// phases, the cluster barrier), a thread that yields while its wgmmas are in
// flight, named barriers and the cluster-barrier arrival of each thread.
#include "block_runner.h"
#include "cluster.h"

namespace korvane::sim {

bool BlockRunner::poll(const void* watch, const char* what) {
  Fiber& fiber = *current_;
  fiber.watch = watch;
  fiber.waiting_for = what;
  fiber.timed_out = false;
  wait_here(fiber, FiberState::Polling);
  fiber.watch = nullptr;
  return fiber.timed_out;
}

void BlockRunner::wake(const void* watch) {
  for (Fiber& f : fibers_) {
    if (f.state == FiberState::Polling && f.watch == watch) f.state = FiberState::Ready;
  }
}

void BlockRunner::yield_while_wgmma_in_flight() {
  Fiber& fiber = *current_;
  if (!wgmma_.in_flight(fiber.linear / 128)) return;
  wait_here(fiber, FiberState::Yielded);
}

bool BlockRunner::release_yielded() {
  bool any = false;
  for (Fiber& f : fibers_) {
    if (f.state != FiberState::Yielded) continue;
    f.state = FiberState::Ready;
    any = true;
  }
  return any;
}

void BlockRunner::time_out_polls() {
  for (Fiber& f : fibers_) {
    if (f.state == FiberState::Polling) {
      f.timed_out = true;
      f.state = FiberState::Ready;
    }
  }
}

// bar.sync / bar.arrive: a warp arrives once all its live lanes have, and
// counts as 32 threads; the barrier completes when `threads` have arrived.
void BlockRunner::named_barrier(unsigned id, unsigned threads, bool wait) {
  Fiber& fiber = *current_;
  if (id >= 16 || threads == 0 || threads % 32 != 0 || threads > fibers_.size() + 31) {
    fail(cudaErrorLaunchFailure, where() + ": named barrier " + std::to_string(id) + " with " +
                                     std::to_string(threads) + " threads (ids 0..15, a non-zero multiple of 32)");
  }
  NamedBarrier& b = named_[id];
  if (b.threads == 0) {
    b.threads = threads;
  } else if (b.threads != threads) {
    fail(cudaErrorLaunchFailure, where() + ": named barrier " + std::to_string(id) + " used with " +
                                     std::to_string(threads) + " threads while it counts to " +
                                     std::to_string(b.threads));
  }
  const unsigned warp_index = fiber.linear / 32;
  b.lanes[warp_index] |= 1u << (fiber.linear % 32);
  fiber.named_id = id;
  if (wait) fiber.state = FiberState::AtNamedBarrier;  // before counting: the release may be ours
  count_named_warp(id, warp_index);
  if (wait) {
    // Released by its own arrival, it goes on in the thread order like the rest.
    wait_here(fiber, fiber.state == FiberState::AtNamedBarrier ? FiberState::AtNamedBarrier : FiberState::Ready);
  } else {
    fiber.state = FiberState::Running;
  }
}

void BlockRunner::count_named_warp(unsigned id, unsigned warp_index) {
  NamedBarrier& b = named_[id];
  const unsigned live = warps_[warp_index].live;
  if (live == 0 || (b.lanes[warp_index] & live) != live) return;
  b.lanes[warp_index] = 0;
  b.arrived += 32;
  if (b.arrived >= b.threads) release_named(id);
}

void BlockRunner::release_named(unsigned id) {
  NamedBarrier& b = named_[id];
  b.threads = 0;
  b.arrived = 0;
  for (unsigned& l : b.lanes) l = 0;
  for (Fiber& f : fibers_) {
    if (f.state == FiberState::AtNamedBarrier && f.named_id == id) f.state = FiberState::Ready;
  }
}

bool BlockRunner::take_cluster_arrival(std::uint64_t& phase) {
  Fiber& fiber = *current_;
  if (!fiber.cluster_arrived) return false;
  fiber.cluster_arrived = false;
  phase = fiber.cluster_phase;
  return true;
}

void BlockRunner::set_cluster_arrival(std::uint64_t phase) {
  Fiber& fiber = *current_;
  fiber.cluster_arrived = true;
  fiber.cluster_phase = phase;
}

}  // namespace korvane::sim
