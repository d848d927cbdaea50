#include "app/cuda_driver_api.h"

#include <cuda_runtime.h>

#if defined(KORVANE_CUDA_BUILD)
#include <dlfcn.h>
#endif

#include <stdexcept>
#include <string>

namespace korvane {

namespace {

// The driver ABI whose signatures the table declares, and the one of cuCtxCreate.
constexpr unsigned int kDriverAbiVersion = 12000;
constexpr unsigned int kCtxCreateAbiVersion = 13000;

// Where the entry points come from: the runtime's query (by standard name), or
// libcuda.so.1 itself (by the exported, possibly versioned, symbol name).
class EntryPointSource {
 public:
  EntryPointSource() {
    void* probe = nullptr;
    runtime_error_ = query_runtime("cuInit", &probe, kDriverAbiVersion);
    if (runtime_error_.empty()) return;
#if defined(KORVANE_CUDA_BUILD)
    library_ = dlopen("libcuda.so.1", RTLD_NOW | RTLD_LOCAL);
    if (library_ == nullptr) {
      const char* why = dlerror();
      throw std::runtime_error("CUDA driver API unavailable: " + runtime_error_ + "; dlopen libcuda.so.1: " +
                               (why != nullptr ? why : "failed"));
    }
#else
    throw std::runtime_error("CUDA driver API unavailable: " + runtime_error_);
#endif
  }

  // Fills slot with the entry point or throws naming the missing function.
  template <typename Fn>
  void bind(Fn& slot, const char* name, const char* exported_symbol, unsigned int version = kDriverAbiVersion) {
    void* fn = nullptr;
    if (runtime_error_.empty()) {
      const std::string failure = query_runtime(name, &fn, version);
      if (!failure.empty()) throw std::runtime_error("CUDA driver API unavailable: " + failure);
    } else {
#if defined(KORVANE_CUDA_BUILD)
      fn = dlsym(library_, exported_symbol);
#endif
      if (fn == nullptr) {
        throw std::runtime_error(std::string("CUDA driver API unavailable: libcuda.so.1 has no ") + exported_symbol);
      }
    }
    slot = reinterpret_cast<Fn>(fn);
  }

 private:
  // Empty on success, else why the runtime could not give the entry point.
  static std::string query_runtime(const char* name, void** fn, unsigned int version) {
    cudaDriverEntryPointQueryResult status = cudaDriverEntryPointSuccess;
    const cudaError_t rc = cudaGetDriverEntryPointByVersion(name, fn, version, cudaEnableDefault, &status);
    if (rc != cudaSuccess) {
      return std::string("cudaGetDriverEntryPointByVersion(") + name + "): " + cudaGetErrorString(rc);
    }
    if (status != cudaDriverEntryPointSuccess || *fn == nullptr) {
      return std::string("the driver has no entry point ") + name;
    }
    return {};
  }

  std::string runtime_error_;  // empty while the runtime's query works
#if defined(KORVANE_CUDA_BUILD)
  void* library_ = nullptr;    // kept loaded for the life of the process
#endif
};

CudaDriverApi resolve_driver_api() {
  EntryPointSource source;
  CudaDriverApi api;
  source.bind(api.cuInit, "cuInit", "cuInit");
  source.bind(api.cuDeviceGet, "cuDeviceGet", "cuDeviceGet");
  source.bind(api.cuDevicePrimaryCtxGetState, "cuDevicePrimaryCtxGetState", "cuDevicePrimaryCtxGetState");
  source.bind(api.cuDevicePrimaryCtxSetFlags, "cuDevicePrimaryCtxSetFlags", "cuDevicePrimaryCtxSetFlags_v2");
  source.bind(api.cuGetErrorName, "cuGetErrorName", "cuGetErrorName");
  source.bind(api.cuGetErrorString, "cuGetErrorString", "cuGetErrorString");
  source.bind(api.cuModuleLoadData, "cuModuleLoadData", "cuModuleLoadData");
  source.bind(api.cuModuleGetFunction, "cuModuleGetFunction", "cuModuleGetFunction");
  source.bind(api.cuModuleUnload, "cuModuleUnload", "cuModuleUnload");
  source.bind(api.cuLaunchKernel, "cuLaunchKernel", "cuLaunchKernel");
  source.bind(api.cuFuncSetAttribute, "cuFuncSetAttribute", "cuFuncSetAttribute");
  source.bind(api.cuTensorMapEncodeTiled, "cuTensorMapEncodeTiled", "cuTensorMapEncodeTiled");
  source.bind(api.cuCtxGetDevice, "cuCtxGetDevice", "cuCtxGetDevice");
  source.bind(api.cuDeviceGetAttribute, "cuDeviceGetAttribute", "cuDeviceGetAttribute");
  source.bind(api.cuMemAlloc, "cuMemAlloc", "cuMemAlloc_v2");
  source.bind(api.cuMemFree, "cuMemFree", "cuMemFree_v2");
  source.bind(api.cuMemsetD8, "cuMemsetD8", "cuMemsetD8_v2");
  source.bind(api.cuMemcpyHtoD, "cuMemcpyHtoD", "cuMemcpyHtoD_v2");
  source.bind(api.cuMemcpyDtoH, "cuMemcpyDtoH", "cuMemcpyDtoH_v2");
  source.bind(api.cuDeviceGetName, "cuDeviceGetName", "cuDeviceGetName");
  source.bind(api.cuCtxSynchronize, "cuCtxSynchronize", "cuCtxSynchronize");
  source.bind(api.cuCtxCreate, "cuCtxCreate", "cuCtxCreate_v4", kCtxCreateAbiVersion);
  return api;
}

// The table or the reason there is none, decided once per process.
struct DriverApiState {
  CudaDriverApi api;
  std::string error;
};

DriverApiState load_state() {
  DriverApiState state;
  try {
    state.api = resolve_driver_api();
  } catch (const std::exception& e) {
    state.error = e.what();
  }
  return state;
}

}  // namespace

const CudaDriverApi& cuda_driver_api() {
  static const DriverApiState state = load_state();
  if (!state.error.empty()) throw std::runtime_error(state.error);
  return state.api;
}

}  // namespace korvane
