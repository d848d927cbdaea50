#pragma once

// The one launch helper. Every kernel launch of the program goes through here:
//
//   cudaError_t kv_launch(kernel, dim3 grid, dim3 block, size_t shared_bytes, cudaStream_t stream, args...);
//   cudaError_t kv_launch_operator<Operator>(dim3 grid, dim3 block, size_t shared_bytes, cudaStream_t stream,
//                                            typename Operator::Params const& params);
//
// Both return what cudaGetLastError() returns right after the launch: the
// launch's own error, or an earlier unread runtime error (the caller passes it
// to check_cuda or returns it). kv_launch_operator launches CUTLASS-style
// operators, `cutlass::device_kernel<Operator>` on the GPU.
//
// GPU tree: the CUDA runtime launches (`<<<>>>` under nvcc).
// CPU tree: the CPU device runs the grid before returning (one fiber per GPU
// thread); blocks may run in any order, and a kernel the CPU device cannot run
// refuses with cudaErrorNotSupported.
//
// Tensor-core instructions (mma.sync, ldmatrix, cp.async) go through the
// instruction layer (ptx/) and run on the CPU device too. Kernels that need
// what the CPU device does not run yet (TMA, mbarrier, clusters, warpgroup
// MMA) mark the code path it would take with KV_GPU_ONLY("what it needs"),
// first thing in the kernel body (typically the #else of an architecture guard):
//
//   __global__ void k(...) {
//   #if defined(__CUDA_ARCH__) && __CUDA_ARCH__ >= 900
//     ...
//   #else
//     KV_GPU_ONLY("TMA");
//   #endif
//   }

#include <cuda_runtime.h>

#include <cstddef>
#include <tuple>
#include <type_traits>
#include <utility>

#if defined(KORVANE_CPU_DEVICE)

#include <string>
#include <string_view>

#include "korvane_sim/kernel_launch.h"

#define KV_GPU_ONLY(feature) ::korvane::sim::refuse_kernel(__func__, feature)

// The module's compute capabilities (from korvane_gpu_sources) decide where its
// kernels run; code outside a GPU module runs everywhere.
#if defined(KORVANE_SIM_ARCHS)
#define KV_LAUNCH_ARCHS KORVANE_SIM_ARCHS
#else
#define KV_LAUNCH_ARCHS nullptr
#endif

// Internal linkage: each translation unit launches with its own module's
// architecture list, even when two kernels share a parameter list.
namespace {

template <class... Params, class... Args>
cudaError_t kv_launch_named(void (*kernel)(Params...), const char* name, dim3 grid, dim3 block,
                            std::size_t shared_bytes, cudaStream_t stream, Args&&... args) {
  (void)::korvane::sim::launch(kernel, name, KV_LAUNCH_ARCHS, grid, block, shared_bytes, stream,
                               std::forward<Args>(args)...);
  return cudaGetLastError();
}

template <class... Params, class... Args>
cudaError_t kv_launch(void (*kernel)(Params...), dim3 grid, dim3 block, std::size_t shared_bytes,
                      cudaStream_t stream, Args&&... args) {
  return kv_launch_named(kernel, "kernel", grid, block, shared_bytes, stream, std::forward<Args>(args)...);
}

// The CPU device runs an operator kernel by calling the operator with its
// shared-memory buffer, which is what cutlass::device_kernel does on the GPU.
template <class Operator>
void kv_operator_kernel(typename Operator::Params params) {
  Operator op;
  op(params, static_cast<char*>(::korvane::sim::dynamic_shared_memory()));
}

// The operator's type as the compiler spells it ("tovin::NoiseGenerationKernel<128, 128>"):
// the name its launches carry in the CPU device's messages and faults.
template <class Operator>
const char* kv_operator_name() {
  static const std::string name = [] {
    std::string_view text = __PRETTY_FUNCTION__;  // "... [with Operator = X]" or "... [Operator = X]"
    const std::size_t start = text.find("Operator = ");
    if (start == std::string_view::npos) return std::string(text);
    text.remove_prefix(start + 11);
    return std::string(text.substr(0, text.find_first_of(";]")));
  }();
  return name.c_str();
}

template <class Operator>
cudaError_t kv_launch_operator(dim3 grid, dim3 block, std::size_t shared_bytes, cudaStream_t stream,
                               typename Operator::Params const& params) {
  return kv_launch_named(&kv_operator_kernel<Operator>, kv_operator_name<Operator>(), grid, block, shared_bytes,
                         stream, params);
}

}  // namespace

#else  // GPU tree

#define KV_GPU_ONLY(feature) ((void)0)

template <class... Params, class... Args>
cudaError_t kv_launch(void (*kernel)(Params...), dim3 grid, dim3 block, std::size_t shared_bytes,
                      cudaStream_t stream, Args&&... args) {
#if defined(__CUDACC__)
  kernel<<<grid, block, shared_bytes, stream>>>(std::forward<Args>(args)...);
#else
  // Host-compiled code: the runtime's untyped launch with the arguments
  // converted to the kernel's parameter types.
  std::tuple<std::decay_t<Params>...> values(std::forward<Args>(args)...);
  std::apply(
      [&](auto&... v) {
        void* pointers[] = {static_cast<void*>(&v)..., nullptr};
        (void)cudaLaunchKernel(reinterpret_cast<const void*>(kernel), grid, block, pointers, shared_bytes, stream);
      },
      values);
#endif
  return cudaGetLastError();
}

#if defined(__CUDACC__) && __has_include(<cutlass/device_kernel.h>)
#include <cutlass/device_kernel.h>

template <class Operator>
cudaError_t kv_launch_operator(dim3 grid, dim3 block, std::size_t shared_bytes, cudaStream_t stream,
                               typename Operator::Params const& params) {
  cutlass::device_kernel<Operator><<<grid, block, shared_bytes, stream>>>(params);
  return cudaGetLastError();
}
#endif

#endif
