#include "block_runner.h"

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

constexpr std::size_t kDefaultStackBytes = 64 * 1024;
thread_local BlockRunner* tls_active = nullptr;

std::size_t stack_bytes() {
  static const std::size_t bytes = [] {
    const char* text = std::getenv("KORVANE_SIM_STACK_KIB");
    const long kib = text != nullptr ? std::atol(text) : 0;
    return kib > 0 ? static_cast<std::size_t>(kib) * 1024 : kDefaultStackBytes;
  }();
  return bytes;
}

BlockRunner& require_active(const char* what) {
  BlockRunner* runner = BlockRunner::active();
  if (runner == nullptr) {
    std::fprintf(stderr, "korvane sim: %s called outside a kernel\n", what);
    std::abort();
  }
  return *runner;
}

}  // namespace

BlockRunner& BlockRunner::of_this_thread() {
  thread_local BlockRunner runner;
  return runner;
}

BlockRunner* BlockRunner::active() { return tls_active; }

BlockRunner::~BlockRunner() = default;

FiberStack* BlockRunner::take_stack() {
  if (free_stacks_.empty()) {
    stacks_.push_back(std::make_unique<FiberStack>(stack_bytes()));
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

void BlockRunner::ensure_dynamic_shared(std::size_t bytes) {
  if (bytes <= dynamic_capacity_ && dynamic_shared_) return;
  // 1 KiB alignment: kernels may rely on the GPU's aligned shared-memory base.
  const std::size_t capacity = std::max<std::size_t>(bytes, 1024);
  dynamic_shared_.reset(static_cast<unsigned char*>(::operator new[](capacity, std::align_val_t{1024})));
  dynamic_capacity_ = capacity;
}

void BlockRunner::fiber_main(void* argument) {
  auto* fiber = static_cast<Fiber*>(argument);
  BlockRunner& runner = *tls_active;
  runner.launch_->thread_body(runner.launch_->closure);
  runner.thread_exited(*fiber);
  switch_fiber(fiber->context, runner.scheduler_);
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
  // Resumed by the scheduler, which restored threadIdx.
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
  tls_active = outer;
  if (!failed_ && done_ < n) {
    failed_ = true;
    error_ = cudaErrorLaunchFailure;
    message_ = describe_deadlock();
  }
  // Fibers abandoned by a failure keep no state worth unwinding: their
  // stacks simply go back to the pool.
  for (Fiber& f : fibers_) give_back(f);
  if (!failed_) return cudaSuccess;
  message = message_;
  return error_;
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

void BlockRunner::fail(cudaError_t error, std::string message) {
  if (!failed_) {
    failed_ = true;
    error_ = error;
    message_ = std::move(message);
  }
  Fiber& fiber = *current_;
  wait_here(fiber, FiberState::AtBarrier);  // never resumed: the block is abandoned
  std::abort();
}

void BlockRunner::thread_exited(Fiber& fiber) {
  fiber.state = FiberState::Done;
  ++done_;
  --live_;
  Warp& warp = warps_[fiber.linear / 32];
  warp.live &= ~(1u << (fiber.linear % 32));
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

// ---- device-side entry points (korvane_sim/device_runtime.h) ---------------

int block_barrier(int mode, int predicate) { return require_active("__syncthreads").barrier(mode, predicate); }

std::uint64_t warp_collective(WarpOp op, unsigned mask, std::uint64_t value, int argument, int width) {
  return require_active("a warp collective").warp_collective(op, mask, value, argument, width);
}

unsigned warp_live_mask() { return require_active("__activemask").live_mask_of_current_warp(); }

void* dynamic_shared_memory() { return require_active("extern __shared__").dynamic_shared(); }

long long device_clock() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void fail_launch(cudaError_t error, const char* message) {
  require_active("a failing device call").fail(error, message);
}

void refuse_kernel(const char* kernel, const char* feature) {
  require_active("refuse_kernel")
      .fail(cudaErrorNotSupported,
            std::string("kernel ") + kernel + " needs " + feature + " and cannot run on the CPU device");
}

}  // namespace korvane::sim
