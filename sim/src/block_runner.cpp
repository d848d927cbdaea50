#include "block_runner.h"

#include "state.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <new>

// Built-in variables of the fiber that runs (korvane_sim/device_runtime.h).
thread_local uint3 threadIdx;
thread_local uint3 blockIdx;
thread_local uint3 blockDim;
thread_local uint3 gridDim;

namespace korvane::sim {
namespace {

thread_local BlockRunner* tls_active = nullptr;

}  // namespace

BlockRunner& BlockRunner::of_this_thread() {
  thread_local BlockRunner runner;
  return runner;
}

BlockRunner* BlockRunner::active() { return tls_active; }

BlockRunner::~BlockRunner() = default;

FiberStack* BlockRunner::take_stack() {
  if (free_stacks_.empty()) {
    stacks_.push_back(std::make_unique<FiberStack>(fiber_stack_bytes()));
    return stacks_.back().get();
  }
  FiberStack* stack = free_stacks_.back();
  free_stacks_.pop_back();
  return stack;
}

void BlockRunner::give_back(Fiber& fiber) {
  if (fiber.stack != nullptr) free_stacks_.push_back(fiber.stack);
  fiber.stack = nullptr;
}

// 1 KiB alignment: kernels may rely on the GPU's aligned shared-memory base.
constexpr std::align_val_t kSharedAlignment{1024};

void BlockRunner::AlignedDelete::operator()(unsigned char* p) const { ::operator delete[](p, kSharedAlignment); }

void BlockRunner::ensure_dynamic_shared(std::size_t bytes) {
  if (bytes <= dynamic_capacity_ && dynamic_shared_) return;
  const std::size_t capacity = std::max<std::size_t>(bytes, 1024);
  dynamic_shared_.reset(static_cast<unsigned char*>(::operator new[](capacity, kSharedAlignment)));
  dynamic_capacity_ = capacity;
}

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

void BlockRunner::wait_here(Fiber& fiber, FiberState state) {
  fiber.state = state;
  switch_fiber(fiber.context, scheduler_);
  // Resumed by the scheduler, which restored threadIdx; or, after the block
  // failed, to unwind this thread's frames.
  if (unwinding_) throw Unwind{};
}

cudaError_t BlockRunner::run(const KernelLaunch& launch, uint3 index, std::string& message) {
  const unsigned bx = launch.block.x, by = launch.block.y;
  const unsigned n = launch.block.x * launch.block.y * launch.block.z;
  launch_ = &launch;
  fibers_.assign(n, Fiber{});
  for (unsigned i = 0; i < n; ++i) {
    fibers_[i].linear = i;
    fibers_[i].index = uint3{i % bx, (i / bx) % by, i / (bx * by)};
  }
  warps_.assign((n + 31) / 32, Warp{});
  for (unsigned w = 0; w < warps_.size(); ++w) {
    const unsigned lanes = std::min(32u, n - w * 32);
    warps_[w].live = lanes == 32 ? 0xffffffffu : (1u << lanes) - 1;
  }
  async_.reset(n);
  live_ = n;
  done_ = 0;
  arrived_ = 0;
  generation_ = 0;
  count_ = 0;
  all_ = true;
  any_ = false;
  failed_ = false;
  error_ = cudaSuccess;
  ensure_dynamic_shared(launch.shared_bytes);
  blockIdx = index;
  blockDim = uint3{launch.block.x, launch.block.y, launch.block.z};
  gridDim = uint3{launch.grid.x, launch.grid.y, launch.grid.z};

  BlockRunner* outer = tls_active;
  tls_active = this;
  // Sweep the fibers in thread order until all have ended; each sweep runs
  // every runnable fiber up to its next barrier or collective.
  bool progressed = true;
  while (done_ < n && !failed_ && progressed) {
    progressed = false;
    for (unsigned i = 0; i < n && !failed_; ++i) {
      Fiber& f = fibers_[i];
      if (f.state == FiberState::NotStarted || f.state == FiberState::Ready) {
        resume(f);
        progressed = true;
      }
    }
  }
  if (!failed_ && done_ < n) {
    failed_ = true;
    error_ = cudaErrorLaunchFailure;
    message_ = describe_deadlock();
  }
  if (failed_) unwind_stopped_threads();
  tls_active = outer;
  for (Fiber& f : fibers_) give_back(f);
  if (!failed_) return cudaSuccess;
  message = message_;
  return error_;
}

// A failed block's threads stop wherever they wait. Each is resumed once more
// to unwind its frames, so that their locals (a message being built, a
// container) are destroyed before the stack goes back to the pool.
void BlockRunner::unwind_stopped_threads() {
  unwinding_ = true;
  for (Fiber& f : fibers_) {
    if (f.state == FiberState::Ready || f.state == FiberState::AtBarrier || f.state == FiberState::AtWarp) resume(f);
  }
  unwinding_ = false;
}

std::string BlockRunner::describe_deadlock() const {
  unsigned at_barrier = 0, at_warp = 0;
  for (const Fiber& f : fibers_) {
    at_barrier += f.state == FiberState::AtBarrier;
    at_warp += f.state == FiberState::AtWarp;
  }
  return std::string("kernel ") + launch_->name + " deadlocked in block (" + std::to_string(blockIdx.x) + "," +
         std::to_string(blockIdx.y) + "," + std::to_string(blockIdx.z) + "): " + std::to_string(at_barrier) +
         " threads wait at __syncthreads, " + std::to_string(at_warp) +
         " in a warp collective whose other lanes never arrive, " + std::to_string(done_) + " exited";
}

void BlockRunner::record_failure(cudaError_t error, std::string message) {
  if (!failed_) {
    failed_ = true;
    error_ = error;
    message_ = std::move(message);
  }
}

void BlockRunner::fail(cudaError_t error, std::string message) {
  record_failure(error, std::move(message));
  Fiber& fiber = *current_;
  wait_here(fiber, FiberState::AtBarrier);  // resumed only to unwind: wait_here throws
  std::abort();
}

void BlockRunner::thread_exited(Fiber& fiber) {
  // Copies still in flight land before the block ends, as they would on a GPU.
  async_.drain(fiber.linear);
  fiber.state = FiberState::Done;
  ++done_;
  --live_;
  Warp& warp = warps_[fiber.linear / 32];
  warp.live &= ~(1u << (fiber.linear % 32));
  if (warp.at_instruction != 0) {
    const unsigned first = static_cast<unsigned>(__builtin_ctz(warp.at_instruction));
    record_failure(cudaErrorLaunchFailure,
                   where() + ": lane " + std::to_string(fiber.linear % 32) + " ended while other lanes of its warp wait in " +
                       fibers_[fiber.linear / 32 * 32 + first].instruction->name);
  }
  // A barrier or collective may have been waiting only for this thread.
  if (arrived_ > 0 && arrived_ == live_) release_barrier();
  unsigned pending = warp.waiting;
  while (pending != 0) {
    const unsigned lane = static_cast<unsigned>(__builtin_ctz(pending));
    const unsigned mask = fibers_[fiber.linear / 32 * 32 + lane].mask;
    for (unsigned l = 0; l < 32; ++l) {
      if ((pending >> l) & 1u && fibers_[fiber.linear / 32 * 32 + l].mask == mask) pending &= ~(1u << l);
    }
    try_complete(warp, fiber.linear / 32, mask);
  }
}

int BlockRunner::barrier(int mode, int predicate) {
  Fiber& fiber = *current_;
  const unsigned slot = generation_ & 1u;
  count_ += predicate != 0;
  all_ = all_ && predicate != 0;
  any_ = any_ || predicate != 0;
  ++arrived_;
  if (arrived_ == live_) {
    release_barrier();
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

std::uint64_t BlockRunner::warp_collective(WarpOp op, unsigned mask, std::uint64_t value, int argument, int width) {
  Fiber& fiber = *current_;
  const unsigned warp_index = fiber.linear / 32;
  const unsigned lane = fiber.linear % 32;
  if (((mask >> lane) & 1u) == 0) {
    fail(cudaErrorLaunchFailure, std::string("kernel ") + launch_->name + ": a warp collective's mask excludes the calling lane");
  }
  if (width <= 0 || width > 32 || (width & (width - 1)) != 0) {
    fail(cudaErrorLaunchFailure, std::string("kernel ") + launch_->name + ": shuffle width must be a power of two up to 32");
  }
  fiber.op = op;
  fiber.mask = mask;
  fiber.value = value;
  fiber.argument = argument;
  fiber.width = width;
  Warp& warp = warps_[warp_index];
  warp.waiting |= 1u << lane;
  if (!try_complete(warp, warp_index, mask)) wait_here(fiber, FiberState::AtWarp);
  return fiber.result;
}

bool BlockRunner::try_complete(Warp& warp, unsigned warp_index, unsigned mask) {
  Fiber* lanes = &fibers_[warp_index * 32];
  unsigned group = 0;
  for (unsigned pending = warp.waiting; pending != 0; pending &= pending - 1) {
    const unsigned l = static_cast<unsigned>(__builtin_ctz(pending));
    if (lanes[l].mask == mask) group |= 1u << l;
  }
  const unsigned needed = mask & warp.live;
  if ((group & needed) != needed) return false;

  std::uint64_t ballot = 0, reduce_add = 0, reduce_and = ~0ull, reduce_or = 0, reduce_xor = 0;
  std::uint32_t umin = 0xffffffffu, umax = 0;
  std::int32_t smin = INT32_MAX, smax = INT32_MIN;
  for (unsigned g = group; g != 0; g &= g - 1) {
    const unsigned l = static_cast<unsigned>(__builtin_ctz(g));
    const std::uint64_t v = lanes[l].value;
    const auto v32 = static_cast<std::uint32_t>(v);
    ballot |= static_cast<std::uint64_t>(v != 0) << l;
    reduce_add += v32;
    reduce_and &= v32;
    reduce_or |= v32;
    reduce_xor ^= v32;
    umin = std::min(umin, v32);
    umax = std::max(umax, v32);
    smin = std::min(smin, static_cast<std::int32_t>(v32));
    smax = std::max(smax, static_cast<std::int32_t>(v32));
  }
  for (unsigned g = group; g != 0; g &= g - 1) {
    const unsigned l = static_cast<unsigned>(__builtin_ctz(g));
    Fiber& f = lanes[l];
    const unsigned w = static_cast<unsigned>(f.width);
    const unsigned segment = l & ~(w - 1);
    unsigned source = l;
    switch (f.op) {
      case WarpOp::ShflIdx:
        source = segment + (static_cast<unsigned>(f.argument) & (w - 1));
        break;
      case WarpOp::ShflUp:
        if ((l & (w - 1)) >= static_cast<unsigned>(f.argument)) source = l - static_cast<unsigned>(f.argument);
        break;
      case WarpOp::ShflDown:
        if ((l & (w - 1)) + static_cast<unsigned>(f.argument) < w) source = l + static_cast<unsigned>(f.argument);
        break;
      case WarpOp::ShflXor: {
        const unsigned x = l ^ static_cast<unsigned>(f.argument);
        if (x < 32 && (x & ~(w - 1)) <= segment) source = x;
        break;
      }
      default:
        break;
    }
    switch (f.op) {
      case WarpOp::Sync: f.result = 0; break;
      case WarpOp::ShflIdx:
      case WarpOp::ShflUp:
      case WarpOp::ShflDown:
      case WarpOp::ShflXor:
        // A source lane outside the collective gives the caller its own value.
        f.result = ((group >> source) & 1u) ? lanes[source].value : f.value;
        break;
      case WarpOp::Ballot: f.result = ballot; break;
      case WarpOp::Any: f.result = ballot != 0; break;
      case WarpOp::All: f.result = ballot == group; break;
      case WarpOp::ReduceAddU32: f.result = static_cast<std::uint32_t>(reduce_add); break;
      case WarpOp::ReduceMinU32: f.result = umin; break;
      case WarpOp::ReduceMaxU32: f.result = umax; break;
      case WarpOp::ReduceMinI32: f.result = static_cast<std::uint32_t>(smin); break;
      case WarpOp::ReduceMaxI32: f.result = static_cast<std::uint32_t>(smax); break;
      case WarpOp::ReduceAnd: f.result = static_cast<std::uint32_t>(reduce_and); break;
      case WarpOp::ReduceOr: f.result = static_cast<std::uint32_t>(reduce_or); break;
      case WarpOp::ReduceXor: f.result = static_cast<std::uint32_t>(reduce_xor); break;
    }
    if (f.state == FiberState::AtWarp) f.state = FiberState::Ready;
  }
  warp.waiting &= ~group;
  return true;
}

unsigned BlockRunner::live_mask_of_current_warp() const { return warps_[current_->linear / 32].live; }

std::string BlockRunner::where() const {
  std::string text = std::string(launch_->name) + " block (" + std::to_string(blockIdx.x) + "," +
                     std::to_string(blockIdx.y) + "," + std::to_string(blockIdx.z) + ")";
  if (current_ != nullptr) text += ", thread " + std::to_string(current_->linear);
  return text;
}

void BlockRunner::warp_synchronous(const WarpInstruction& instruction, void* operands) {
  Fiber& fiber = *current_;
  const unsigned warp_index = fiber.linear / 32;
  const unsigned lane = fiber.linear % 32;
  Warp& warp = warps_[warp_index];
  if (launch_->compute_capability < instruction.min_compute_capability) {
    fail(cudaErrorLaunchFailure, where() + ": " + instruction.name + " needs compute capability " +
                                     std::to_string(instruction.min_compute_capability / 10) + "." +
                                     std::to_string(instruction.min_compute_capability % 10) + ", the device has " +
                                     std::to_string(launch_->compute_capability / 10) + "." +
                                     std::to_string(launch_->compute_capability % 10));
  }
  if (warp.live != 0xffffffffu) {
    fail(cudaErrorLaunchFailure, where() + ": " + instruction.name + " needs all 32 lanes of warp " +
                                     std::to_string(warp_index) + ", but only " +
                                     std::to_string(__builtin_popcount(warp.live)) + " are running");
  }
  fiber.instruction = &instruction;
  fiber.operands = operands;
  warp.at_instruction |= 1u << lane;
  if (warp.at_instruction != 0xffffffffu) {
    wait_here(fiber, FiberState::AtWarp);  // the last lane to arrive executes it for all
    return;
  }
  Fiber* lanes = &fibers_[warp_index * 32];
  void* lane_operands[32];
  for (unsigned l = 0; l < 32; ++l) {
    if (lanes[l].instruction != &instruction) {
      fail(cudaErrorLaunchFailure, where() + ": the lanes of warp " + std::to_string(warp_index) +
                                       " met at different warp instructions (" + lanes[l].instruction->name +
                                       " and " + instruction.name + ")");
    }
    lane_operands[l] = lanes[l].operands;
  }
  warp.at_instruction = 0;
  instruction.execute(lane_operands);
  for (unsigned l = 0; l < 32; ++l) {
    lanes[l].instruction = nullptr;
    if (l != lane) lanes[l].state = FiberState::Ready;
  }
}

void BlockRunner::async_copy(void* destination, const void* source, int copy_bytes, int source_bytes) {
  if (launch_->compute_capability < 80) {
    fail(cudaErrorLaunchFailure, where() + ": cp.async needs compute capability 8.0");
  }
  if ((copy_bytes != 4 && copy_bytes != 8 && copy_bytes != 16) || source_bytes < 0 || source_bytes > copy_bytes) {
    fail(cudaErrorLaunchFailure, where() + ": cp.async of " + std::to_string(copy_bytes) + " bytes with source size " +
                                     std::to_string(source_bytes));
  }
  const auto alignment = static_cast<std::uintptr_t>(copy_bytes) - 1;
  if ((reinterpret_cast<std::uintptr_t>(destination) & alignment) != 0 ||
      (reinterpret_cast<std::uintptr_t>(source) & alignment) != 0) {
    fail(cudaErrorMisalignedAddress,
         where() + ": cp.async of " + std::to_string(copy_bytes) + " bytes needs addresses aligned to its size");
  }
  async_.issue(current_->linear, destination, source, copy_bytes, source_bytes);
}

void BlockRunner::refuse(const char* what) {
  fail(cudaErrorNotSupported, where() + " uses an instruction the CPU device does not emulate: " + what);
}

}  // namespace korvane::sim
