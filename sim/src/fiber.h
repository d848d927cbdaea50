#pragma once
// Minimal cooperative context switch for the fibers that run GPU threads.
// Only callee-saved registers and the floating-point control words are kept:
// a switch is an ordinary function call for the compiler.

#include <cstddef>

namespace korvane::sim {

struct FiberContext {
  void* stack_pointer = nullptr;
};

// Saves the running context into `from` and resumes `to`.
void switch_fiber(FiberContext& from, FiberContext& to);

// Prepares `context` so that switching to it calls entry(argument) on the
// stack [base, base + size). entry must never return.
void make_fiber(FiberContext& context, void* base, std::size_t size, void (*entry)(void*), void* argument);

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
