#include "backends/native_gemm_loader.h"

#include <cuda_runtime.h>

#include <cstdlib>
#include <exception>
#include <vector>

#include "app/cuda_driver_api.h"
#include "backends/native_gemm_cubin.h"
#include "backends/native_gemm_params.h"
#include "xk/cubin_file.h"

namespace korvane {

NativeGemmDriver process_native_gemm_driver() {
  NativeGemmDriver d;
  try {
    const CudaDriverApi& api = cuda_driver_api();
    d.module_load_data = api.cuModuleLoadData;
    d.module_get_function = api.cuModuleGetFunction;
    d.func_set_attribute = api.cuFuncSetAttribute;
    d.launch_kernel = api.cuLaunchKernel;
  } catch (const std::exception&) {
    // No driver: the table stays empty and every load records null.
  }
  return d;
}

CUfunction NativeGemmFunctionCache::function_for(int ordinal) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = handles_.find(ordinal);
  if (found != handles_.end()) return found->second;
  const CUfunction handle = load();
  handles_.emplace(ordinal, handle);
  return handle;
}

// The image: the file TOVIN_GEMM_CUBIN names when it is set and not empty,
// else the embedded one. A file that cannot be had whole (missing,
// unreadable, not a regular file, empty, shorter than its size) gives null.
CUfunction NativeGemmFunctionCache::load() {
  if (driver_.module_load_data == nullptr || driver_.module_get_function == nullptr) return nullptr;
  // Asked for first in any case: in the CPU tree this registers the image's
  // kernels, which a module loaded from a file finds by their symbols.
  const NativeGemmImage embedded = native_gemm_cubin();
  const void* image = embedded.data;
  std::vector<char> file;
  const char* path = std::getenv("TOVIN_GEMM_CUBIN");
  if (path != nullptr && *path != '\0') {
    if (read_cubin_file(path, file) != CUDA_SUCCESS || file.size() == kCubinFilePadding) return nullptr;
    image = file.data();
  }
  CUmodule module = nullptr;
  if (driver_.module_load_data(&module, image) != CUDA_SUCCESS) return nullptr;
  CUfunction function = nullptr;
  if (driver_.module_get_function(&function, module, kNativeGemmKernelSymbol) != CUDA_SUCCESS) return nullptr;
  if (driver_.func_set_attribute != nullptr) {
    (void)driver_.func_set_attribute(function, CU_FUNC_ATTRIBUTE_MAX_DYNAMIC_SHARED_SIZE_BYTES,
                                     static_cast<int>(kNativeGemmSharedBytes));
  }
  return function;
}

NativeGemmFunctionCache& native_gemm_function_cache() {
  static NativeGemmFunctionCache cache(process_native_gemm_driver());
  return cache;
}

CUfunction native_gemm_function(NativeGemmFunctionCache& cache) {
  int ordinal = 0;
  if (cudaGetDevice(&ordinal) != cudaSuccess) ordinal = 0;
  return cache.function_for(ordinal);
}

}  // namespace korvane
