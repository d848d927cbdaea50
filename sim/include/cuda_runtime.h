#pragma once
// CPU-device stand-in for the CUDA runtime header: the host API, the C++
// conveniences the runtime header offers (typed symbol copies, typed kernel
// attributes) and the device-code vocabulary, so a .cu file compiles as C++.

#include "cuda_runtime_api.h"
#include "korvane_sim/device_functions.h"
#include "korvane_sim/kernel_launch.h"

template <class T>
inline cudaError_t cudaMalloc(T** pointer, size_t bytes) {
  return cudaMalloc(reinterpret_cast<void**>(pointer), bytes);
}
template <class T>
inline cudaError_t cudaHostAlloc(T** pointer, size_t bytes, unsigned int flags) {
  return cudaHostAlloc(reinterpret_cast<void**>(pointer), bytes, flags);
}
template <class T>
inline cudaError_t cudaMallocHost(T** pointer, size_t bytes, unsigned int flags = 0) {
  return cudaHostAlloc(reinterpret_cast<void**>(pointer), bytes, flags);
}
inline cudaError_t cudaEventCreate(cudaEvent_t* event, unsigned int flags) {
  return cudaEventCreateWithFlags(event, flags);
}

// __constant__ and __device__ variables are DeviceVariable holders (one copy
// per device, korvane_sim/device_variable.h): the symbol forms take the copy
// of the current device, an asynchronous copy that of its stream's device.
template <class T>
inline cudaError_t cudaMemcpyToSymbol(const korvane::sim::DeviceVariable<T>& symbol, const void* source, size_t bytes,
                                      size_t offset = 0, cudaMemcpyKind kind = cudaMemcpyHostToDevice) {
  return cudaMemcpyToSymbol(static_cast<const void*>(&symbol.value()), source, bytes, offset, kind);
}
template <class T>
inline cudaError_t cudaMemcpyToSymbolAsync(const korvane::sim::DeviceVariable<T>& symbol, const void* source,
                                           size_t bytes, size_t offset = 0,
                                           cudaMemcpyKind kind = cudaMemcpyHostToDevice, cudaStream_t stream = 0) {
  const void* copy = &symbol.on_device(korvane::sim::variable_device(stream));
  return cudaMemcpyToSymbolAsync(copy, source, bytes, offset, kind, stream);
}
template <class T>
inline cudaError_t cudaMemcpyFromSymbol(void* destination, const korvane::sim::DeviceVariable<T>& symbol, size_t bytes,
                                        size_t offset = 0, cudaMemcpyKind kind = cudaMemcpyDeviceToHost) {
  return cudaMemcpyFromSymbol(destination, static_cast<const void*>(&symbol.value()), bytes, offset, kind);
}
template <class T>
inline cudaError_t cudaGetSymbolAddress(void** address, const korvane::sim::DeviceVariable<T>& symbol) {
  return cudaGetSymbolAddress(address, static_cast<const void*>(&symbol.value()));
}
// Any other object is used as the symbol itself.
template <class T>
inline cudaError_t cudaMemcpyToSymbol(const T& symbol, const void* source, size_t bytes, size_t offset = 0,
                                      cudaMemcpyKind kind = cudaMemcpyHostToDevice) {
  return cudaMemcpyToSymbol(static_cast<const void*>(&symbol), source, bytes, offset, kind);
}
template <class T>
inline cudaError_t cudaMemcpyToSymbolAsync(const T& symbol, const void* source, size_t bytes, size_t offset = 0,
                                           cudaMemcpyKind kind = cudaMemcpyHostToDevice, cudaStream_t stream = 0) {
  return cudaMemcpyToSymbolAsync(static_cast<const void*>(&symbol), source, bytes, offset, kind, stream);
}
template <class T>
inline cudaError_t cudaMemcpyFromSymbol(void* destination, const T& symbol, size_t bytes, size_t offset = 0,
                                        cudaMemcpyKind kind = cudaMemcpyDeviceToHost) {
  return cudaMemcpyFromSymbol(destination, static_cast<const void*>(&symbol), bytes, offset, kind);
}
template <class T>
inline cudaError_t cudaGetSymbolAddress(void** address, const T& symbol) {
  return cudaGetSymbolAddress(address, static_cast<const void*>(&symbol));
}

// Kernels are identified by the address of their CPU-built function.
template <class T>
inline cudaError_t cudaFuncSetAttribute(T* function, cudaFuncAttribute attribute, int value) {
  return cudaFuncSetAttribute(reinterpret_cast<const void*>(function), attribute, value);
}
#if defined(KORVANE_SIM_ARCHS)
// In a GPU module's source the kernel is one of the module's, built for the
// module's architectures (korvane_gpu_sources): on a device it holds no code
// for, the attributes are refused with cudaErrorNoKernelImageForDevice, as a
// launch is. Internal linkage: each translation unit asks with its own list.
namespace {
template <class T>
inline cudaError_t cudaFuncGetAttributes(cudaFuncAttributes* attributes, T* function) {
  return korvane::sim::module_func_attributes(attributes, reinterpret_cast<const void*>(function), KORVANE_SIM_ARCHS);
}
}  // namespace
#else
template <class T>
inline cudaError_t cudaFuncGetAttributes(cudaFuncAttributes* attributes, T* function) {
  return cudaFuncGetAttributes(attributes, reinterpret_cast<const void*>(function));
}
#endif
template <class T>
inline cudaError_t cudaLaunchKernel(T* function, dim3 grid, dim3 block, void** args, size_t shared_bytes = 0,
                                    cudaStream_t stream = 0) {
  return cudaLaunchKernel(reinterpret_cast<const void*>(function), grid, block, args, shared_bytes, stream);
}
template <class T>
inline cudaError_t cudaOccupancyMaxActiveBlocksPerMultiprocessor(int* blocks, T* function, int block_size,
                                                                 size_t shared_bytes) {
  return cudaOccupancyMaxActiveBlocksPerMultiprocessor(blocks, reinterpret_cast<const void*>(function), block_size,
                                                       shared_bytes);
}
