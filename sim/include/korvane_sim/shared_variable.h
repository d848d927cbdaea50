#pragma once
// Static `__shared__` variables of the CPU device. All fibers of a block run
// on one host thread, so host-thread-local storage is exactly one instance per
// running block. In a file the CPU tree prepares (sim/cmake/rewrite_cu.cmake)
// a declaration in a function body
//     __shared__ [__align__(A)] T name[N];
// becomes
//     thread_local ::korvane::sim::SharedVariable<T[N], A> kv_shared_name("name", __FILE__, __LINE__);
//     auto& name = kv_shared_name.value;
// which is used as before (name[i], &name, sizeof name): the reference is the
// variable itself, so an access costs what it did. Around the variable lie
// canary bytes, as in the slack of a device allocation; the block runner
// checks them when a block ends, and a store that changed one fails the launch
// with cudaErrorIllegalAddress, naming the kernel, the block and the variable.

#include <cstddef>
#include <memory>

namespace korvane::sim {

inline constexpr std::size_t kSharedCanaryBytes = 16;

// Fills the canary of a variable of the calling host thread and adds it to the
// ones the thread's blocks check when they end: `bytes` at `storage`, of which
// the variable is the `variable_bytes` at `variable`.
void watch_shared_variable(void* storage, std::size_t bytes, const void* variable, std::size_t variable_bytes,
                           const char* name, const char* file, int line);

template <class T, std::size_t Alignment = 1>
struct SharedVariable {
  unsigned char before[kSharedCanaryBytes];
  alignas(Alignment) alignas(T) T value;  // left uninitialised, as shared memory is
  unsigned char after[kSharedCanaryBytes];

  // Runs once per host thread: the first time one of its threads reaches the declaration.
  SharedVariable(const char* name, const char* file, int line) {
    watch_shared_variable(this, sizeof *this, std::addressof(value), sizeof value, name, file, line);
  }
};

}  // namespace korvane::sim
