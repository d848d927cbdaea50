// cudaGetDriverEntryPointByVersion: the CPU device's driver functions by their
// standard names, the way the runtime hands out the real driver's.
#include <cstring>

#include "cuda.h"
#include "cuda_runtime_api.h"
#include "state.h"

// Handed out for "cuCtxCreate" when the caller asks for driver API 13000 or later; the older form
// comes from cuCtxCreate itself.
CUresult korvane_sim_cuCtxCreate_v4(CUcontext* context, CUctxCreateParams* params, unsigned int flags,
                                    CUdevice device);

namespace {

// One row of the lookup table: a standard driver name, the CPU device's function behind it, and
// the lowest requested version that may receive it.
struct EntryPoint {
  const char* name;
  void* function;
  unsigned minimum_version;  // first driver API version that has the symbol
};

// Turns any function pointer into the untyped void* that the table and the out parameter hold.
template <class F>
void* address(F* function) {
  return reinterpret_cast<void*>(function);
}

// Searched by exact name with strcmp; "cuCtxCreate" has no row because its choice depends on the
// version asked for.
const EntryPoint kEntryPoints[] = {
    {"cuInit", address(&cuInit), 2000},
    {"cuDriverGetVersion", address(&cuDriverGetVersion), 2020},
    {"cuGetErrorName", address(&cuGetErrorName), 6000},
    {"cuGetErrorString", address(&cuGetErrorString), 6000},
    {"cuDeviceGet", address(&cuDeviceGet), 2000},
    {"cuDeviceGetCount", address(&cuDeviceGetCount), 2000},
    {"cuDeviceGetName", address(&cuDeviceGetName), 2000},
    {"cuDeviceGetAttribute", address(&cuDeviceGetAttribute), 2000},
    {"cuDevicePrimaryCtxGetState", address(&cuDevicePrimaryCtxGetState), 7000},
    {"cuDevicePrimaryCtxSetFlags", address(&cuDevicePrimaryCtxSetFlags), 7000},
    {"cuDevicePrimaryCtxRetain", address(&cuDevicePrimaryCtxRetain), 7000},
    {"cuDevicePrimaryCtxRelease", address(&cuDevicePrimaryCtxRelease), 7000},
    {"cuCtxDestroy", address(&cuCtxDestroy), 4000},
    {"cuCtxSetCurrent", address(&cuCtxSetCurrent), 4000},
    {"cuCtxGetCurrent", address(&cuCtxGetCurrent), 4000},
    {"cuCtxGetDevice", address(&cuCtxGetDevice), 2000},
    {"cuCtxSynchronize", address(&cuCtxSynchronize), 2000},
    {"cuModuleLoadData", address(&cuModuleLoadData), 2000},
    {"cuModuleUnload", address(&cuModuleUnload), 2000},
    {"cuModuleGetFunction", address(&cuModuleGetFunction), 2000},
    {"cuFuncSetAttribute", address(&cuFuncSetAttribute), 9000},
    {"cuLaunchKernel", address(&cuLaunchKernel), 4000},
    {"cuMemAlloc", address(&cuMemAlloc), 3020},
    {"cuMemFree", address(&cuMemFree), 3020},
    {"cuMemsetD8", address(&cuMemsetD8), 3020},
    {"cuMemsetD32", address(&cuMemsetD32), 3020},
    {"cuMemcpyHtoD", address(&cuMemcpyHtoD), 3020},
    {"cuMemcpyDtoH", address(&cuMemcpyDtoH), 3020},
    {"cuMemcpyDtoD", address(&cuMemcpyDtoD), 3020},
    {"cuStreamSynchronize", address(&cuStreamSynchronize), 2000},
    {"cuTensorMapEncodeTiled", address(&cuTensorMapEncodeTiled), 12000},
};

}  // namespace

cudaError_t cudaGetDriverEntryPointByVersion(const char* symbol, void** function, unsigned int version,
                                             unsigned long long flags, cudaDriverEntryPointQueryResult* status) {
  // Null symbol or null out pointer, or any flag bit above the lowest two, fails before the state
  // is touched.
  if (symbol == nullptr || function == nullptr || flags > 0x3) return korvane::sim::record(cudaErrorInvalidValue);
  {
    // The lock covers only the simulated-fault check and is released before the search.
    auto& s = korvane::sim::State::get();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.faults.driver_too_old) return korvane::sim::record(cudaErrorInsufficientDriver);
  }
  *function = nullptr;
  // Stays "not found", with *function null, when no row and no special case matches the name.
  cudaDriverEntryPointQueryResult result = cudaDriverEntryPointSymbolNotFound;
  if (std::strcmp(symbol, "cuCtxCreate") == 0) {
    // The signature changed with driver API 13: hand out the form asked for.
    *function = version >= 13000 ? address(&korvane_sim_cuCtxCreate_v4) : address(&cuCtxCreate);
    result = cudaDriverEntryPointSuccess;
  }
  // The loop runs to the end without breaking, so if a name matched several rows the last one
  // would decide.
  for (const EntryPoint& e : kEntryPoints) {
    if (std::strcmp(symbol, e.name) != 0) continue;
    // For example, "cuFuncSetAttribute" asked for at version 8000 is below its minimum of 9000, so
    // it reports VersionNotSufficent and *function stays null.
    if (version < e.minimum_version) {
      result = cudaDriverEntryPointVersionNotSufficent;
    } else {
      *function = e.function;
      result = cudaDriverEntryPointSuccess;
    }
  }
  // The lookup's outcome reaches the caller only through status; the call itself returns
  // cudaSuccess even when the symbol is missing or too new.
  if (status != nullptr) *status = result;
  return cudaSuccess;
}
