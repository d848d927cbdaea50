// Warp collectives (shuffles, votes, reductions) and the warp- and
// warpgroup-synchronous instructions of the block runner.
#include <algorithm>
#include <climits>

#include "block_runner.h"
#include "kernel_names.h"

namespace korvane::sim {

std::uint64_t BlockRunner::warp_collective(WarpOp op, unsigned mask, std::uint64_t value, int argument, int width) {
  Fiber& fiber = *current_;
  const unsigned warp_index = fiber.linear / 32;
  const unsigned lane = fiber.linear % 32;
  if (((mask >> lane) & 1u) == 0) {
    fail(cudaErrorLaunchFailure, std::string("kernel ") + launch_name(*launch_) + ": a warp collective's mask excludes the calling lane");
  }
  if (width <= 0 || width > 32 || (width & (width - 1)) != 0) {
    fail(cudaErrorLaunchFailure, std::string("kernel ") + launch_name(*launch_) + ": shuffle width must be a power of two up to 32");
  }
  fiber.op = op;
  fiber.mask = mask;
  fiber.value = value;
  fiber.argument = argument;
  fiber.width = width;
  Warp& warp = warps_[warp_index];
  warp.waiting |= 1u << lane;
  // The lane that completes the collective goes on in the thread order, like
  // the lanes it released.
  wait_here(fiber, try_complete(warp, warp_index, mask) ? FiberState::Ready : FiberState::AtWarp);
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
      case WarpOp::Elect: f.result = group != 0 ? static_cast<unsigned>(__builtin_ctz(group)) : 0; break;
    }
    if (f.state == FiberState::AtWarp) f.state = FiberState::Ready;
  }
  warp.waiting &= ~group;
  return true;
}

unsigned BlockRunner::live_mask_of_current_warp() const { return warps_[current_->linear / 32].live; }

void BlockRunner::warp_synchronous(const WarpInstruction& instruction, void* operands) {
  Fiber& fiber = *current_;
  const unsigned warp_index = fiber.linear / 32;
  const unsigned lane = fiber.linear % 32;
  Warp& warp = warps_[warp_index];
  require_compute_capability(instruction.min_compute_capability, instruction.name);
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
  warp.at_instruction = 0;
  execute_together(&fibers_[warp_index * 32], 32, instruction, "lanes of warp " + std::to_string(warp_index), "warp");
  wait_here(fiber, FiberState::Ready);
}

// The last of `count` threads to arrive runs the instruction for all of them;
// then every one of them, the last included, goes on in the thread order.
void BlockRunner::execute_together(Fiber* threads, unsigned count, const WarpInstruction& instruction,
                                   const std::string& who, const char* kind) {
  void* operands[128] = {};
  for (unsigned t = 0; t < count; ++t) {
    if (threads[t].instruction != &instruction) {
      fail(cudaErrorLaunchFailure, where() + ": the " + who + " met at different " + kind + " instructions (" +
                                       threads[t].instruction->name + " and " + instruction.name + ")");
    }
    operands[t] = threads[t].operands;
  }
  instruction.execute(operands);
  for (unsigned t = 0; t < count; ++t) {
    threads[t].instruction = nullptr;
    if (&threads[t] != current_) threads[t].state = FiberState::Ready;
  }
}

void BlockRunner::warpgroup_synchronous(const WarpInstruction& instruction, void* operands) {
  Fiber& fiber = *current_;
  const unsigned group = fiber.linear / 128;
  require_compute_capability(instruction.min_compute_capability, instruction.name);
  const unsigned first_warp = group * 4;
  for (unsigned w = first_warp; w < first_warp + 4; ++w) {
    if (w >= warps_.size() || warps_[w].live != 0xffffffffu) {
      fail(cudaErrorLaunchFailure, where() + ": " + instruction.name + " needs all 128 threads of warpgroup " +
                                       std::to_string(group) + " running");
    }
  }
  fiber.instruction = &instruction;
  fiber.operands = operands;
  if (++warpgroup_arrived_[group] < 128) {
    wait_here(fiber, FiberState::AtWarpgroup);  // the last thread to arrive executes it for all
    return;
  }
  warpgroup_arrived_[group] = 0;
  execute_together(&fibers_[group * 128], 128, instruction, "threads of warpgroup " + std::to_string(group),
                   "warpgroup");
  wait_here(fiber, FiberState::Ready);
}

}  // namespace korvane::sim
