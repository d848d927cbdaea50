#pragma once

// The Blackwell-native search kernel's handle per device: the image
// (native_gemm_cubin, or the file TOVIN_GEMM_CUBIN names) is loaded once per
// device through the driver and the kernel looked up by its symbol
// (native_gemm_params.h). The first outcome on a device, a handle or null
// (any failure: the file, the load, the lookup), is kept for the life of the
// process: a device that could not load its kernel uses the backend's
// fallback search from then on, and nothing is printed.
//
// A load, after the handle is found, raises the kernel's dynamic shared
// memory limit to kNativeGemmSharedBytes once; a refusal is ignored (the
// handle is kept and used).

#include <cuda.h>

#include <mutex>
#include <unordered_map>

namespace korvane {

// The driver calls of a load and of the search launch, as a table so tests
// can record them.
struct NativeGemmDriver {
  CUresult (*module_load_data)(CUmodule* module, const void* image) = nullptr;
  CUresult (*module_get_function)(CUfunction* function, CUmodule module, const char* name) = nullptr;
  CUresult (*func_set_attribute)(CUfunction function, CUfunction_attribute attribute, int value) = nullptr;
  CUresult (*launch_kernel)(CUfunction function, unsigned grid_x, unsigned grid_y, unsigned grid_z, unsigned block_x,
                            unsigned block_y, unsigned block_z, unsigned shared_bytes, CUstream stream, void** params,
                            void** extra) = nullptr;
};

// The process's driver table (cuda_driver_api()); null entries when the
// driver cannot be reached, which makes every load fail.
NativeGemmDriver process_native_gemm_driver();

// Handles by device ordinal. Lookups and loads run under one mutex, so two
// threads asking for one device cause one load; a device's entry is written
// once and never changed. Modules are never unloaded.
class NativeGemmFunctionCache {
 public:
  explicit NativeGemmFunctionCache(NativeGemmDriver driver) : driver_(driver) {}

  // The handle of `ordinal`, loading it on the first call for that ordinal.
  // Throws only what locking the mutex or allocating throws.
  CUfunction function_for(int ordinal);

  // The table the handles were loaded through, which launches them too.
  const NativeGemmDriver& driver() const { return driver_; }

 private:
  CUfunction load();

  NativeGemmDriver driver_;
  std::mutex mutex_;
  std::unordered_map<int, CUfunction> handles_;
};

// The process-wide cache (created on first use, over process_native_gemm_driver()).
NativeGemmFunctionCache& native_gemm_function_cache();

// The handle of the calling thread's current device (ordinal 0 when
// cudaGetDevice fails), from `cache`.
CUfunction native_gemm_function(NativeGemmFunctionCache& cache = native_gemm_function_cache());

}  // namespace korvane
