#pragma once
// Minimal cooperative context switch for the fibers that run GPU threads.
// Only callee-saved registers and the floating-point control words are kept:
// a switch is an ordinary function call for the compiler.

#include <cstddef>

namespace korvane::sim {

struct FiberContext {
  void* stack_pointer = nullptr;
  // The stack this context runs on, which AddressSanitizer must be told about
  // at every switch: a fiber's own stack (make_fiber), or the host thread's
  // stack of the context that starts fibers (learnt by fiber_started).
  const void* stack_bottom = nullptr;
  std::size_t stack_size = 0;
};

// Saves the running context into `from` and resumes `to`. from_ends: `from`
// is never resumed (its fiber has ended), so nothing of it is kept.
void switch_fiber(FiberContext& from, FiberContext& to, bool from_ends = false);

// Prepares `context` so that switching to it calls entry(argument) on the
// stack [base, base + size). entry must never return, and must call
// fiber_started first.
void make_fiber(FiberContext& context, void* base, std::size_t size, void (*entry)(void*), void* argument);

// First thing in a new fiber: completes the switch into it and records in
// `starter` the stack of the context that started it.
void fiber_started(FiberContext& starter);

// A fiber stack with a guard page below it (an overflow faults instead of
// corrupting a neighbour).
class FiberStack {
 public:
  explicit FiberStack(std::size_t size);
  ~FiberStack();
  FiberStack(const FiberStack&) = delete;
  FiberStack& operator=(const FiberStack&) = delete;
  void* base() const { return base_; }
  std::size_t size() const { return size_; }

 private:
  void* mapping_ = nullptr;
  void* base_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace korvane::sim
