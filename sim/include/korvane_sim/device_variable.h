#pragma once
// __constant__ and __device__ variables of the CPU device. A GPU gives every
// device its own copy of a module's variables, made from their static
// initializers when the module loads. In a file the CPU tree prepares
// (sim/cmake/rewrite_cu.cmake) a declaration
//     __constant__ T name[N] = {...};
// becomes
//     ::korvane::sim::DeviceVariable<T[N]> name = {{...}};
// which is used as before (name[i], &name, name = v, the symbol calls of
// cuda_runtime.h) but holds one copy per simulated device: a kernel uses the
// copy of the device it was launched on, host code that of the calling
// thread's current device. Every copy starts as the initializer, and
// set_devices puts every copy back to it.

#include <atomic>
#include <cstddef>
#include <memory>
#include <type_traits>

#include "driver_types.h"

namespace korvane::sim {

inline constexpr int kMaxVariableCopies = 64;  // devices a variable can have copies on

struct VariableCopies {
  std::atomic<void*> of_device[kMaxVariableCopies]{};
};

// The device whose copy a use of a variable means: the running kernel's
// device, or outside kernels the calling thread's current device.
int variable_device();
// The device whose copy an asynchronous symbol copy on `stream` writes: the
// stream's device, or for the default streams variable_device().
int variable_device(cudaStream_t stream);
// The copy of `device`, made from `initial` on first use (another thread may
// be making it too: one copy wins).
void* make_variable_copy(VariableCopies& copies, const void* initial, std::size_t bytes, std::size_t alignment,
                         int device);

template <class T>
struct DeviceVariable {
  static_assert(std::is_trivially_copyable_v<T>, "a device variable is copied as bytes");

  T initial;
  mutable VariableCopies copies{};

  T& on_device(int device) const {
    void* copy = device >= 0 && device < kMaxVariableCopies
                     ? copies.of_device[device].load(std::memory_order_acquire)
                     : nullptr;
    if (copy == nullptr) copy = make_variable_copy(copies, std::addressof(initial), sizeof(T), alignof(T), device);
    return *static_cast<T*>(copy);
  }
  T& value() const { return on_device(variable_device()); }

  // The uses of the variable itself.
  operator T&() const { return value(); }
  T* operator&() const { return std::addressof(value()); }
  decltype(auto) operator[](std::size_t i) const { return value()[i]; }
  const DeviceVariable& operator=(const T& v) const {
    value() = v;
    return *this;
  }
};

}  // namespace korvane::sim
