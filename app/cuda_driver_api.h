#pragma once

// The CUDA driver API is never linked: every cu* function the program uses is looked
// up at run time, once, into this table. Only the types of <cuda.h> are used here.

#include <cuda.h>

#include <cstddef>

namespace korvane {

// Signatures as of the CUDA 12.0 driver ABI, which is the version the table asks for
// (cuCtxGetDevice, for one, takes a context argument in the 13.0 ABI); cuCtxCreate
// alone is asked for in its 13.0 form.
using CuInitFn = CUresult (*)(unsigned int flags);
using CuDeviceGetFn = CUresult (*)(CUdevice* device, int ordinal);
using CuDevicePrimaryCtxGetStateFn = CUresult (*)(CUdevice device, unsigned int* flags, int* active);
using CuDevicePrimaryCtxSetFlagsFn = CUresult (*)(CUdevice device, unsigned int flags);
using CuGetErrorTextFn = CUresult (*)(CUresult error, const char** text);
using CuModuleLoadDataFn = CUresult (*)(CUmodule* module, const void* image);
using CuModuleGetFunctionFn = CUresult (*)(CUfunction* function, CUmodule module, const char* name);
using CuModuleUnloadFn = CUresult (*)(CUmodule module);
using CuLaunchKernelFn = CUresult (*)(CUfunction function, unsigned int grid_x, unsigned int grid_y,
                                      unsigned int grid_z, unsigned int block_x, unsigned int block_y,
                                      unsigned int block_z, unsigned int shared_bytes, CUstream stream,
                                      void** params, void** extra);
using CuFuncSetAttributeFn = CUresult (*)(CUfunction function, CUfunction_attribute attribute, int value);
using CuTensorMapEncodeTiledFn = CUresult (*)(CUtensorMap* map, CUtensorMapDataType type, cuuint32_t rank,
                                              void* global_address, const cuuint64_t* global_dim,
                                              const cuuint64_t* global_strides, const cuuint32_t* box_dim,
                                              const cuuint32_t* element_strides, CUtensorMapInterleave interleave,
                                              CUtensorMapSwizzle swizzle, CUtensorMapL2promotion l2_promotion,
                                              CUtensorMapFloatOOBfill oob_fill);
using CuCtxGetDeviceFn = CUresult (*)(CUdevice* device);
using CuDeviceGetAttributeFn = CUresult (*)(int* value, CUdevice_attribute attribute, CUdevice device);
using CuMemAllocFn = CUresult (*)(CUdeviceptr* pointer, size_t bytes);
using CuMemFreeFn = CUresult (*)(CUdeviceptr pointer);
using CuMemsetD8Fn = CUresult (*)(CUdeviceptr pointer, unsigned char value, size_t count);
using CuMemcpyHtoDFn = CUresult (*)(CUdeviceptr destination, const void* source, size_t bytes);
using CuMemcpyDtoHFn = CUresult (*)(void* destination, CUdeviceptr source, size_t bytes);
using CuDeviceGetNameFn = CUresult (*)(char* name, int length, CUdevice device);
using CuCtxSynchronizeFn = CUresult (*)();
// cuCtxCreate in the four-argument form of the CUDA 13 driver ABI (creation
// parameters second; null for none), looked up for version 13000.
using CuCtxCreateFn = CUresult (*)(CUcontext* context, CUctxCreateParams* params, unsigned int flags,
                                   CUdevice device);

// Every entry is non-null once the table exists.
struct CudaDriverApi {
  CuInitFn cuInit = nullptr;
  CuDeviceGetFn cuDeviceGet = nullptr;
  CuDevicePrimaryCtxGetStateFn cuDevicePrimaryCtxGetState = nullptr;
  CuDevicePrimaryCtxSetFlagsFn cuDevicePrimaryCtxSetFlags = nullptr;
  CuGetErrorTextFn cuGetErrorName = nullptr;
  CuGetErrorTextFn cuGetErrorString = nullptr;
  CuModuleLoadDataFn cuModuleLoadData = nullptr;
  CuModuleGetFunctionFn cuModuleGetFunction = nullptr;
  CuModuleUnloadFn cuModuleUnload = nullptr;
  CuLaunchKernelFn cuLaunchKernel = nullptr;
  CuFuncSetAttributeFn cuFuncSetAttribute = nullptr;
  CuTensorMapEncodeTiledFn cuTensorMapEncodeTiled = nullptr;
  CuCtxGetDeviceFn cuCtxGetDevice = nullptr;
  CuDeviceGetAttributeFn cuDeviceGetAttribute = nullptr;
  CuMemAllocFn cuMemAlloc = nullptr;
  CuMemFreeFn cuMemFree = nullptr;
  CuMemsetD8Fn cuMemsetD8 = nullptr;
  CuMemcpyHtoDFn cuMemcpyHtoD = nullptr;
  CuMemcpyDtoHFn cuMemcpyDtoH = nullptr;
  CuDeviceGetNameFn cuDeviceGetName = nullptr;
  CuCtxSynchronizeFn cuCtxSynchronize = nullptr;
  CuCtxCreateFn cuCtxCreate = nullptr;
};

// The table, looked up on the first call (thread-safe) through the CUDA runtime's
// driver entry-point query by each function's standard name, or, when the runtime
// cannot reach a driver, from libcuda.so.1 directly. Without a driver every call
// throws the same std::runtime_error ("CUDA driver API unavailable: ...").
const CudaDriverApi& cuda_driver_api();

}  // namespace korvane
