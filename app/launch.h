#pragma once

// The one kernel launch helper: every kernel goes through kv_launch, never a
// bare <<<>>>. In the GPU build it launches through the CUDA runtime; the
// arguments are converted to the kernel's parameter types first, so the
// pointer array handed to the runtime matches the kernel's signature exactly.
// Returns the launch's error code; the caller checks it with a label.

#include <cuda_runtime.h>

#include <cstddef>
#include <tuple>
#include <utility>

namespace korvane {

template <typename... Params, typename... Args>
cudaError_t kv_launch(void (*kernel)(Params...), dim3 grid, dim3 block, size_t shared_bytes, cudaStream_t stream,
                      Args&&... args) {
  static_assert(sizeof...(Params) == sizeof...(Args), "kv_launch: argument count differs from the kernel's");
  std::tuple<Params...> values(std::forward<Args>(args)...);
  void* pointers[sizeof...(Params) > 0 ? sizeof...(Params) : 1] = {};
  std::apply([&pointers](auto&... value) {
    size_t i = 0;
    ((pointers[i++] = static_cast<void*>(&value)), ...);
  }, values);
  return cudaLaunchKernel(reinterpret_cast<const void*>(kernel), grid, block, pointers, shared_bytes, stream);
}

}  // namespace korvane
