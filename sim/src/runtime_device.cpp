// Runtime API: errors, versions, devices and their properties.
#include <cstring>

#include "cuda_runtime_api.h"
#include "device_attributes.h"
#include "deferred.h"
#include "issue_trace.h"
#include "memory.h"
#include "state.h"

using korvane::sim::DeviceSpec;
using korvane::sim::DeviceState;
using korvane::sim::check_stray_writes;
using korvane::sim::record;

namespace {

constexpr int kRuntimeVersion = 13000;
constexpr int kOldDriverVersion = 11000;

void fill_properties(const DeviceSpec& d, cudaDeviceProp& p) {
  std::memset(&p, 0, sizeof p);
  std::strncpy(p.name, d.name.c_str(), sizeof p.name - 1);
  p.uuid.bytes[0] = static_cast<char>(d.pci_bus_id);
  p.totalGlobalMem = d.total_memory;
  p.sharedMemPerBlock = d.shared_per_block;
  p.regsPerBlock = 65536;
  p.warpSize = 32;
  p.memPitch = 2147483647;
  p.maxThreadsPerBlock = 1024;
  p.maxThreadsDim[0] = 1024;
  p.maxThreadsDim[1] = 1024;
  p.maxThreadsDim[2] = 64;
  p.maxGridSize[0] = 2147483647;
  p.maxGridSize[1] = 65535;
  p.maxGridSize[2] = 65535;
  p.totalConstMem = 65536;
  p.major = d.major;
  p.minor = d.minor;
  p.textureAlignment = 512;
  p.multiProcessorCount = d.sm_count;
  p.canMapHostMemory = 1;
  p.concurrentKernels = 1;
  p.pciBusID = d.pci_bus_id;
  p.asyncEngineCount = 2;
  p.unifiedAddressing = 1;
  p.memoryBusWidth = 384;
  p.l2CacheSize = d.l2_cache_bytes;
  p.persistingL2CacheMaxSize = d.l2_cache_bytes / 2;
  p.maxThreadsPerMultiProcessor = d.max_threads_per_sm;
  p.streamPrioritiesSupported = 1;
  p.sharedMemPerMultiprocessor = d.shared_per_sm;
  p.regsPerMultiprocessor = d.registers_per_sm;
  p.managedMemory = 1;
  p.sharedMemPerBlockOptin = d.shared_per_block_optin;
  p.reservedSharedMemPerBlock = d.major >= 8 ? 1024 : 0;
  p.maxBlocksPerMultiProcessor = d.max_blocks_per_sm;
  p.clusterLaunch = d.major >= 9 ? 1 : 0;
}

}  // namespace

namespace korvane::sim {

bool device_attribute(const DeviceSpec& d, int attribute_number, int& value) {
  const auto attribute = static_cast<cudaDeviceAttr>(attribute_number);
  cudaDeviceProp p;
  fill_properties(d, p);
  switch (attribute) {
    case cudaDevAttrMaxThreadsPerBlock: value = p.maxThreadsPerBlock; return true;
    case cudaDevAttrMaxBlockDimX: value = p.maxThreadsDim[0]; return true;
    case cudaDevAttrMaxBlockDimY: value = p.maxThreadsDim[1]; return true;
    case cudaDevAttrMaxBlockDimZ: value = p.maxThreadsDim[2]; return true;
    case cudaDevAttrMaxGridDimX: value = p.maxGridSize[0]; return true;
    case cudaDevAttrMaxGridDimY: value = p.maxGridSize[1]; return true;
    case cudaDevAttrMaxGridDimZ: value = p.maxGridSize[2]; return true;
    case cudaDevAttrMaxSharedMemoryPerBlock: value = static_cast<int>(p.sharedMemPerBlock); return true;
    case cudaDevAttrTotalConstantMemory: value = static_cast<int>(p.totalConstMem); return true;
    case cudaDevAttrWarpSize: value = 32; return true;
    case cudaDevAttrMaxRegistersPerBlock: value = p.regsPerBlock; return true;
    case cudaDevAttrClockRate: value = 1700000; return true;
    case cudaDevAttrMultiProcessorCount: value = p.multiProcessorCount; return true;
    case cudaDevAttrIntegrated: value = 0; return true;
    case cudaDevAttrCanMapHostMemory: value = 1; return true;
    case cudaDevAttrComputeMode: value = 0; return true;
    case cudaDevAttrConcurrentKernels: value = 1; return true;
    case cudaDevAttrPciBusId: value = p.pciBusID; return true;
    case cudaDevAttrPciDeviceId: value = 0; return true;
    case cudaDevAttrMemoryClockRate: value = 9501000; return true;
    case cudaDevAttrGlobalMemoryBusWidth: value = p.memoryBusWidth; return true;
    case cudaDevAttrL2CacheSize: value = p.l2CacheSize; return true;
    case cudaDevAttrMaxThreadsPerMultiProcessor: value = p.maxThreadsPerMultiProcessor; return true;
    case cudaDevAttrAsyncEngineCount: value = p.asyncEngineCount; return true;
    case cudaDevAttrUnifiedAddressing: value = 1; return true;
    case cudaDevAttrPciDomainId: value = 0; return true;
    case cudaDevAttrComputeCapabilityMajor: value = p.major; return true;
    case cudaDevAttrComputeCapabilityMinor: value = p.minor; return true;
    case cudaDevAttrMaxSharedMemoryPerMultiprocessor: value = static_cast<int>(p.sharedMemPerMultiprocessor); return true;
    case cudaDevAttrMaxRegistersPerMultiprocessor: value = p.regsPerMultiprocessor; return true;
    case cudaDevAttrMaxSharedMemoryPerBlockOptin: value = static_cast<int>(p.sharedMemPerBlockOptin); return true;
    case cudaDevAttrMaxBlocksPerMultiprocessor: value = p.maxBlocksPerMultiProcessor; return true;
    case cudaDevAttrClusterLaunch: value = p.clusterLaunch; return true;
    default:
      return false;
  }
}

}  // namespace korvane::sim

extern "C" {

cudaError_t cudaGetLastError(void) {
  auto& t = korvane::sim::thread_state();
  const cudaError_t e = t.last_error;
  t.last_error = cudaSuccess;
  return e;
}

cudaError_t cudaPeekAtLastError(void) { return korvane::sim::thread_state().last_error; }

const char* cudaGetErrorString(cudaError_t error) {
  switch (error) {
#define KV_SIM_RUNTIME_ERROR(name, code, text) \
  case name:                                   \
    return text;
#include "korvane_sim/runtime_errors.def"
#undef KV_SIM_RUNTIME_ERROR
  }
  return "unrecognized error code";
}

const char* cudaGetErrorName(cudaError_t error) {
  switch (error) {
#define KV_SIM_RUNTIME_ERROR(name, code, text) \
  case name:                                   \
    return #name;
#include "korvane_sim/runtime_errors.def"
#undef KV_SIM_RUNTIME_ERROR
  }
  return "unrecognized error code";
}

cudaError_t cudaDriverGetVersion(int* version) {
  if (version == nullptr) return record(cudaErrorInvalidValue);
  auto& s = korvane::sim::State::get();
  std::lock_guard<std::mutex> lock(s.mutex);
  *version = s.faults.driver_too_old ? kOldDriverVersion : kRuntimeVersion;
  return cudaSuccess;
}

cudaError_t cudaRuntimeGetVersion(int* version) {
  if (version == nullptr) return record(cudaErrorInvalidValue);
  *version = kRuntimeVersion;
  return cudaSuccess;
}

cudaError_t cudaGetDeviceCount(int* count) {
  if (count == nullptr) return record(cudaErrorInvalidValue);
  const cudaError_t gate = korvane::sim::device_gate();
  if (gate == cudaErrorNoDevice) *count = 0;
  if (gate != cudaSuccess) return record(gate);
  *count = korvane::sim::device_count();
  return cudaSuccess;
}

cudaError_t cudaSetDevice(int device) {
  const cudaError_t gate = korvane::sim::device_gate();
  if (gate != cudaSuccess) return record(gate);
  DeviceState* d = korvane::sim::device_at(device);
  if (d == nullptr) return record(cudaErrorInvalidDevice);
  korvane::sim::thread_state().device = device;
  auto& s = korvane::sim::State::get();
  std::lock_guard<std::mutex> lock(s.mutex);
  d->primary_active = true;
  return cudaSuccess;
}

cudaError_t cudaGetDevice(int* device) {
  if (device == nullptr) return record(cudaErrorInvalidValue);
  const cudaError_t gate = korvane::sim::device_gate();
  if (gate != cudaSuccess) return record(gate);
  *device = korvane::sim::thread_state().device;
  return cudaSuccess;
}

cudaError_t cudaGetDeviceProperties(cudaDeviceProp* prop, int device) {
  if (prop == nullptr) return record(cudaErrorInvalidValue);
  const cudaError_t gate = korvane::sim::device_gate();
  if (gate != cudaSuccess) return record(gate);
  const DeviceState* d = korvane::sim::device_at(device);
  if (d == nullptr) return record(cudaErrorInvalidDevice);
  fill_properties(d->spec, *prop);
  return cudaSuccess;
}

cudaError_t cudaDeviceGetAttribute(int* value, cudaDeviceAttr attribute, int device) {
  if (value == nullptr) return record(cudaErrorInvalidValue);
  const cudaError_t gate = korvane::sim::device_gate();
  if (gate != cudaSuccess) return record(gate);
  const DeviceState* d = korvane::sim::device_at(device);
  if (d == nullptr) return record(cudaErrorInvalidDevice);
  if (!korvane::sim::device_attribute(d->spec, attribute, *value)) return record(cudaErrorInvalidValue);
  return cudaSuccess;
}

cudaError_t cudaDeviceGetStreamPriorityRange(int* least, int* greatest) {
  const cudaError_t gate = korvane::sim::device_gate();
  if (gate != cudaSuccess) return record(gate);
  if (least != nullptr) *least = 0;
  if (greatest != nullptr) *greatest = -5;
  return cudaSuccess;
}

cudaError_t cudaDeviceSynchronize(void) {
  DeviceState* d = nullptr;
  cudaError_t rc = korvane::sim::current_device(&d);
  if (rc == cudaSuccess) korvane::sim::trace_issue(korvane::sim::IssuedKind::DeviceSynchronize, nullptr);
  if (rc == cudaSuccess) rc = korvane::sim::drain_all();
  if (rc == cudaSuccess) rc = check_stray_writes("cudaDeviceSynchronize", korvane::sim::SlackCheck::Whole);
  return record(rc);
}

cudaError_t cudaDeviceReset(void) {
  DeviceState* d = nullptr;
  return record(korvane::sim::current_device(&d));
}

cudaError_t cudaSetDeviceFlags(unsigned int flags) {
  if ((flags & ~0x1fu) != 0) return record(cudaErrorInvalidValue);
  DeviceState* d = nullptr;
  const cudaError_t rc = korvane::sim::current_device(&d);
  if (rc != cudaSuccess) return record(rc);
  auto& s = korvane::sim::State::get();
  std::lock_guard<std::mutex> lock(s.mutex);
  d->primary_flags = flags & 0x7u;
  return cudaSuccess;
}

cudaError_t cudaMemGetInfo(size_t* free_bytes, size_t* total_bytes) {
  DeviceState* d = nullptr;
  const cudaError_t rc = korvane::sim::current_device(&d);
  if (rc != cudaSuccess) return record(rc);
  const size_t used = d->used_memory.load();
  if (free_bytes != nullptr) *free_bytes = d->spec.total_memory > used ? d->spec.total_memory - used : 0;
  if (total_bytes != nullptr) *total_bytes = d->spec.total_memory;
  return cudaSuccess;
}

}  // extern "C"
