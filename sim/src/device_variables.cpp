// Per-device copies of __constant__ and __device__ variables
// (korvane_sim/device_variable.h).

#include "device_variables.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "block_runner.h"
#include "state.h"
#include "streams.h"

namespace korvane::sim {
namespace {

// One variable with copies: its copies object, plus the initializer and size that
// reset_variable_copies writes back into each copy.
struct Variable {
  VariableCopies* copies;
  const void* initial;
  std::size_t bytes;
};

// Never destroyed, like the copies: a kernel may still run while the process ends.
struct Variables {
  std::mutex mutex;
  std::vector<Variable> with_copies;
};

Variables& variables() {
  static Variables* v = new Variables;
  return *v;
}

}  // namespace

// Inside a kernel, the launch's device; otherwise, the calling thread's current device.
int variable_device() {
  if (const BlockRunner* runner = BlockRunner::active()) return runner->launch().device;
  return thread_state().device;
}

// stream_device's answer when it is not negative, else the same choice as the overload above.
int variable_device(cudaStream_t stream) {
  const int device = stream_device(stream);
  return device >= 0 ? device : variable_device();
}

// Aborts for a device outside 0..kMaxVariableCopies-1. The slot is read again under the mutex, so
// two threads never both allocate it. A new copy starts as the initializer's bytes, and its
// release store pairs with the acquire loads of the slot.
void* make_variable_copy(VariableCopies& copies, const void* initial, std::size_t bytes, std::size_t alignment,
                         int device) {
  if (device < 0 || device >= kMaxVariableCopies) {
    std::fprintf(stderr, "korvane sim: device %d has no copy of the module's variables (at most %d devices)\n",
                 device, kMaxVariableCopies);
    std::abort();
  }
  Variables& v = variables();
  std::lock_guard<std::mutex> lock(v.mutex);
  void* copy = copies.of_device[device].load(std::memory_order_acquire);
  if (copy != nullptr) return copy;
  copy = ::operator new(bytes, std::align_val_t(alignment));
  std::memcpy(copy, initial, bytes);
  // The copies object is listed once, when the first copy for any device is made.
  const bool first_copy = std::none_of(v.with_copies.begin(), v.with_copies.end(),
                                       [&](const Variable& known) { return known.copies == &copies; });
  if (first_copy) v.with_copies.push_back(Variable{&copies, initial, bytes});
  copies.of_device[device].store(copy, std::memory_order_release);
  return copy;
}

// Rewrites only copies already made; slots never filled stay null.
void reset_variable_copies() {
  Variables& v = variables();
  std::lock_guard<std::mutex> lock(v.mutex);
  for (const Variable& variable : v.with_copies) {
    for (std::atomic<void*>& slot : variable.copies->of_device) {
      if (void* copy = slot.load(std::memory_order_acquire)) std::memcpy(copy, variable.initial, variable.bytes);
    }
  }
}

}  // namespace korvane::sim
