#pragma once
// How the CPU-tree launch helper (app/launch.h) and the driver's module
// loading hand kernels to the CPU device.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>

#include "driver_types.h"
#include "korvane_sim/control.h"
#include "vector_types.h"

namespace korvane::sim {

// One launch: the shape, and a body every GPU thread of the grid runs.
struct KernelLaunch {
  const void* kernel = nullptr;   // host address of the kernel: attributes, registry
  const char* name = "kernel";    // for messages
  dim3 grid;
  dim3 block;
  // Thread-block cluster shape; cluster_given when the launch named one
  // (cudaLaunchAttributeClusterDimension), which a kernel compiled with
  // __cluster_dims__ must then match.
  dim3 cluster{1, 1, 1};
  bool cluster_given = false;
  std::size_t shared_bytes = 0;
  cudaStream_t stream = nullptr;
  void (*thread_body)(const void* closure) = nullptr;
  const void* closure = nullptr;
  // A copy of the closure that outlives the launch call, for a launch that
  // waits in a deferred stream.
  std::shared_ptr<const void> (*clone_closure)(const void* closure) = nullptr;
  // Compute capabilities the kernel's module was built for ("75 80 90a"); the
  // launch fails with cudaErrorNoKernelImageForDevice on a device it cannot
  // run on. Null: any device.
  const char* archs = nullptr;
  // Set by the CPU device when the launch runs: the ordinal of the device it
  // runs on (whose copy of each __constant__ / __device__ variable it uses)
  // and its compute capability (major * 10 + minor), which instructions check.
  int device = 0;
  int compute_capability = 0;
  // Set by the CPU device: TMA bytes, cp.async data and wgmma accumulators
  // land at issue (control.h, set_async_at_issue) instead of at their wait.
  bool async_at_issue = false;
  // Set by the CPU device: the order of each block's threads between waits
  // (control.h, set_thread_order) and the seed of a shuffled order.
  ThreadOrder thread_order = ThreadOrder::Forward;
  std::uint64_t thread_order_seed = 0;
  // Set by the CPU device: registers per thread of the kernel's image for
  // the device (kernel_figures.h), 0 when unknown; setmaxnreg's pool is this
  // times the block's threads.
  int registers = 0;
};

// Validates the shape, runs every block and returns the launch's result; a
// failure is also the calling thread's last runtime error.
cudaError_t launch_kernel(const KernelLaunch& launch);

// cudaFuncGetAttributes for a kernel of a module built for `archs` (as
// KernelLaunch::archs): cudaErrorNoKernelImageForDevice on a current device
// the module holds no code for, else the runtime's answer.
cudaError_t module_func_attributes(cudaFuncAttributes* attributes, const void* kernel, const char* archs);

// A kernel's parameters packed as the GPU does: each argument converted to the
// parameter type, copied once per launch; every GPU thread reads the same copy.
template <class... Params>
struct KernelClosure {
  void (*kernel)(Params...);
  std::tuple<std::decay_t<Params>...> params;
  static void run(const void* self) {
    const auto* closure = static_cast<const KernelClosure*>(self);
    std::apply([closure](const auto&... p) { closure->kernel(p...); }, closure->params);
  }
  static std::shared_ptr<const void> clone(const void* self) {
    return std::make_shared<const KernelClosure>(*static_cast<const KernelClosure*>(self));
  }
};

// `cluster` null: no cluster attribute (clusters of one block unless the
// kernel declares __cluster_dims__).
template <class... Params, class... Args>
cudaError_t launch_in_clusters(void (*kernel)(Params...), const char* name, const char* archs, dim3 grid, dim3 block,
                               const dim3* cluster, std::size_t shared_bytes, cudaStream_t stream, Args&&... args) {
  static_assert(sizeof...(Params) == sizeof...(Args), "kernel launched with the wrong number of arguments");
  const KernelClosure<Params...> closure{kernel, {std::forward<Args>(args)...}};
  KernelLaunch l;
  l.kernel = reinterpret_cast<const void*>(kernel);
  l.name = name;
  l.grid = grid;
  l.block = block;
  if (cluster != nullptr) {
    l.cluster = *cluster;
    l.cluster_given = true;
  }
  l.shared_bytes = shared_bytes;
  l.stream = stream;
  l.thread_body = &KernelClosure<Params...>::run;
  l.closure = &closure;
  l.clone_closure = &KernelClosure<Params...>::clone;
  l.archs = archs;
  return launch_kernel(l);
}

template <class... Params, class... Args>
cudaError_t launch(void (*kernel)(Params...), const char* name, const char* archs, dim3 grid, dim3 block,
                   std::size_t shared_bytes, cudaStream_t stream, Args&&... args) {
  return launch_in_clusters(kernel, name, archs, grid, block, nullptr, shared_bytes, stream,
                            std::forward<Args>(args)...);
}

// ---- kernel registry (driver module loading) ------------------------------
// cuModuleLoadData on the CPU device takes an image made by module_image():
// the module holds the kernels registered under that module name, looked up
// by symbol with cuModuleGetFunction and launched with cuLaunchKernel.
// An image that is not a CPU-device image (for example a real cubin) loads as
// a module that sees every registered kernel by its symbol.

// Unpacks cuLaunchKernel's parameter array (one pointer per parameter) for a
// kernel of parameters Params and launches it (cluster: as launch_in_clusters).
using RegisteredLauncher = cudaError_t (*)(const void* kernel, const char* symbol, dim3 grid, dim3 block,
                                           const dim3* cluster, std::size_t shared_bytes, cudaStream_t stream,
                                           void** params);
// The same from one packed parameter buffer (cuLaunchKernel's `extra` form):
// every parameter at its own alignment, in order, the buffer exactly as long
// as the GPU's parameter block; another size is cudaErrorInvalidValue.
using PackedLauncher = cudaError_t (*)(const void* kernel, const char* symbol, dim3 grid, dim3 block,
                                       std::size_t shared_bytes, cudaStream_t stream, const void* buffer,
                                       std::size_t size);

template <class... Params>
struct RegisteredKernel {
  static constexpr std::size_t kCount = sizeof...(Params);
  static constexpr std::size_t kSizes[kCount + 1] = {sizeof(std::decay_t<Params>)..., 0};
  static constexpr std::size_t kAligns[kCount + 1] = {alignof(std::decay_t<Params>)..., 1};

  static constexpr std::size_t packed_offset(std::size_t index) {
    std::size_t at = 0;
    for (std::size_t i = 0; i <= index && i < kCount; ++i) {
      at = (at + kAligns[i] - 1) / kAligns[i] * kAligns[i];
      if (i < index) at += kSizes[i];
    }
    return at;
  }
  static constexpr std::size_t packed_size() {
    std::size_t align = 1;
    for (std::size_t i = 0; i < kCount; ++i) align = kAligns[i] > align ? kAligns[i] : align;
    const std::size_t end = kCount == 0 ? 0 : packed_offset(kCount - 1) + kSizes[kCount - 1];
    return (end + align - 1) / align * align;
  }

  template <std::size_t... I>
  static cudaError_t unpack(void (*kernel)(Params...), const char* symbol, dim3 grid, dim3 block, const dim3* cluster,
                            std::size_t shared_bytes, cudaStream_t stream, void** params, std::index_sequence<I...>) {
    return launch_in_clusters(kernel, symbol, nullptr, grid, block, cluster, shared_bytes, stream,
                              *static_cast<std::decay_t<Params>*>(params[I])...);
  }
  static cudaError_t launcher(const void* kernel, const char* symbol, dim3 grid, dim3 block, const dim3* cluster,
                              std::size_t shared_bytes, cudaStream_t stream, void** params) {
    return unpack(reinterpret_cast<void (*)(Params...)>(const_cast<void*>(kernel)), symbol, grid, block, cluster,
                  shared_bytes, stream, params, std::index_sequence_for<Params...>{});
  }
  static cudaError_t packed_launcher(const void* kernel, const char* symbol, dim3 grid, dim3 block,
                                     std::size_t shared_bytes, cudaStream_t stream, const void* buffer,
                                     std::size_t size) {
    if (buffer == nullptr || size != packed_size()) return cudaErrorInvalidValue;
    void* params[kCount + 1] = {};
    for (std::size_t i = 0; i < kCount; ++i) {
      params[i] = const_cast<char*>(static_cast<const char*>(buffer)) + packed_offset(i);
    }
    return launcher(kernel, symbol, grid, block, nullptr, shared_bytes, stream, params);
  }
};

void register_kernel_entry(const char* module, const char* symbol, const void* kernel, RegisteredLauncher launcher,
                           PackedLauncher packed_launcher);

// Registers `kernel` as `symbol` of `module`. Returns true so it can
// initialise a namespace-scope constant (see KV_SIM_REGISTER_KERNEL).
template <class... Params>
bool register_kernel(const char* module, const char* symbol, void (*kernel)(Params...)) {
  register_kernel_entry(module, symbol, reinterpret_cast<const void*>(kernel), &RegisteredKernel<Params...>::launcher,
                        &RegisteredKernel<Params...>::packed_launcher);
  return true;
}

// The image cuModuleLoadData accepts for `module` (valid for the process).
// `archs` names the compute capabilities the image holds code for, as a
// module's launch list does ("120a" loads only on 12.0, "120" on any 12.x):
// on another device cuModuleLoadData fails with CUDA_ERROR_NO_BINARY_FOR_GPU,
// as a cubin without code for the device does. Null: any device. A module's
// first image fixes its architectures.
const void* module_image(const char* module, const char* archs = nullptr);

}  // namespace korvane::sim
