// Driver API of the CPU device: devices, primary contexts, contexts, modules
// from the kernel registry, launches and memory.
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "cubin_header.h"
#include "cuda.h"
#include "deferred.h"
#include "device_attributes.h"
#include "kernels.h"
#include "memory.h"
#include "state.h"
#include "streams.h"
#include "tensor_map.h"

// A context handle: the device ordinal it targets and the flags it was created with. Primary
// contexts carry flags 0.
struct CUctx_st {
  int device;
  unsigned flags;
};

// Set only from a CPU-device image; a module loaded from an ELF cubin keeps it empty.
struct CUmod_st {
  std::string module;  // "" sees every registered kernel
};

namespace korvane::sim {
namespace {

// A CPU-device module image: this magic, the module name and the
// architectures its code is for, each NUL-terminated.
constexpr char kImageMagic[8] = {'K', 'V', 'S', 'I', 'M', 'M', 'O', 'D'};

// Contexts and modules are owned here, keyed by raw handle, so destroy and unload can reject
// unknown handles. Images and primary contexts are made once per key and never removed, so
// pointers handed out for them stay valid.
struct DriverObjects {
  std::mutex mutex;
  std::unordered_map<CUctx_st*, std::unique_ptr<CUctx_st>> contexts;
  std::unordered_map<CUmod_st*, std::unique_ptr<CUmod_st>> modules;
  std::unordered_map<std::string, std::unique_ptr<std::string>> images;  // module name -> image bytes
  std::unordered_map<int, std::unique_ptr<CUctx_st>> primary;            // per device ordinal
};

DriverObjects& objects() {
  static DriverObjects o;
  return o;
}

// The context made current on this thread by cuCtxCreate / cuCtxSetCurrent.
// A new device list (set_devices) drops it with the devices it was made on,
// as it drops the thread's current device.
CUctx_st*& tls_context() {
  struct Current {
    CUctx_st* context = nullptr;
    unsigned generation = 0;
  };
  thread_local Current current;
  // When the State generation has changed since this thread last looked, the stored context is
  // dropped first. The returned reference lets cuCtxCreate, cuCtxDestroy and cuCtxSetCurrent
  // assign the current context.
  const unsigned generation = State::get().generation.load();
  if (current.generation != generation) current = Current{nullptr, generation};
  return current.context;
}

// Codes not listed become CUDA_ERROR_UNKNOWN; for example, cudaErrorInvalidClusterSize from a
// launch reaches a driver caller as CUDA_ERROR_UNKNOWN. Initialization and driver-version errors
// both become CUDA_ERROR_NOT_INITIALIZED.
CUresult to_driver(cudaError_t e) {
  switch (e) {
    case cudaSuccess: return CUDA_SUCCESS;
    case cudaErrorInvalidValue:
    case cudaErrorInvalidConfiguration: return CUDA_ERROR_INVALID_VALUE;
    case cudaErrorMemoryAllocation: return CUDA_ERROR_OUT_OF_MEMORY;
    case cudaErrorInitializationError: return CUDA_ERROR_NOT_INITIALIZED;
    case cudaErrorInsufficientDriver: return CUDA_ERROR_NOT_INITIALIZED;
    case cudaErrorNoDevice: return CUDA_ERROR_NO_DEVICE;
    case cudaErrorInvalidDevice: return CUDA_ERROR_INVALID_DEVICE;
    case cudaErrorNoKernelImageForDevice: return CUDA_ERROR_NO_BINARY_FOR_GPU;
    case cudaErrorInvalidResourceHandle: return CUDA_ERROR_INVALID_HANDLE;
    case cudaErrorNotSupported: return CUDA_ERROR_NOT_SUPPORTED;
    case cudaErrorLaunchFailure: return CUDA_ERROR_LAUNCH_FAILED;
    case cudaErrorLaunchOutOfResources: return CUDA_ERROR_LAUNCH_OUT_OF_RESOURCES;
    case cudaErrorIllegalAddress: return CUDA_ERROR_ILLEGAL_ADDRESS;
    default: return CUDA_ERROR_UNKNOWN;
  }
}

// The device ordinal of the calling thread's current context: an explicit
// context, else the runtime's current device (its primary context).
CUresult context_device(int* ordinal, DeviceState** device) {
  // Any gate failure, not only a missing device, reads as an invalid context, as does an ordinal
  // that device_at does not find.
  if (device_gate() != cudaSuccess) return CUDA_ERROR_INVALID_CONTEXT;
  const int index = tls_context() != nullptr ? tls_context()->device : thread_state().device;
  DeviceState* d = device_at(index);
  if (d == nullptr) return CUDA_ERROR_INVALID_CONTEXT;
  if (ordinal != nullptr) *ordinal = index;
  if (device != nullptr) *device = d;
  return CUDA_SUCCESS;
}

CUresult checked_device(CUdevice device, DeviceState** out) {
  // Only an insufficient driver stops here. Other gate failures fall through to device_at, which
  // then yields either a device or CUDA_ERROR_INVALID_DEVICE.
  if (device_gate() == cudaErrorInsufficientDriver) return CUDA_ERROR_NOT_INITIALIZED;
  DeviceState* d = device_at(device);
  if (d == nullptr) return CUDA_ERROR_INVALID_DEVICE;
  *out = d;
  return CUDA_SUCCESS;
}

// The driver's name (CUDA_ERROR_...) or text of a code; unknown codes give
// CUDA_ERROR_INVALID_VALUE and a null text, as the driver does.
CUresult error_text(CUresult error, const char** text, bool name) {
  if (text == nullptr) return CUDA_ERROR_INVALID_VALUE;
  // One case per entry of driver_errors.def: the stringized enumerator for a name, or the entry's
  // message for a text.
  switch (error) {
#define KV_SIM_DRIVER_ERROR(code_name, code, message) \
  case code_name:                                     \
    *text = name ? #code_name : message;              \
    return CUDA_SUCCESS;
#include "korvane_sim/driver_errors.def"
#undef KV_SIM_DRIVER_ERROR
  }
  *text = nullptr;
  return CUDA_ERROR_INVALID_VALUE;
}

}  // namespace

// Returns -1 when no explicit driver context is current on this thread.
int driver_context_device() { return tls_context() != nullptr ? tls_context()->device : -1; }

// Built once per module name, so a later call with other architectures gets the first image. The
// magic is copied with an explicit length because it has no terminating NUL. Example: module "m"
// with archs "80" gives the magic, then "m", NUL, "80", NUL.
const void* module_image(const char* module, const char* archs) {
  DriverObjects& o = objects();
  std::lock_guard<std::mutex> lock(o.mutex);
  auto& image = o.images[module];
  if (!image) {
    image = std::make_unique<std::string>(std::string(kImageMagic, 8) + module + '\0' +
                                          (archs != nullptr ? archs : "") + '\0');
  }
  return image->data();
}

}  // namespace korvane::sim

using namespace korvane::sim;

extern "C" {

// Accepts only flags of 0. A missing device and an initialization error are reported; any other
// gate result, including an insufficient driver, counts as success here.
CUresult cuInit(unsigned int flags) {
  if (flags != 0) return CUDA_ERROR_INVALID_VALUE;
  const cudaError_t gate = device_gate();
  if (gate == cudaErrorNoDevice) return CUDA_ERROR_NO_DEVICE;
  if (gate == cudaErrorInitializationError) return CUDA_ERROR_NOT_INITIALIZED;
  return CUDA_SUCCESS;
}

CUresult cuDriverGetVersion(int* version) {
  if (version == nullptr) return CUDA_ERROR_INVALID_VALUE;
  return cudaDriverGetVersion(version) == cudaSuccess ? CUDA_SUCCESS : CUDA_ERROR_INVALID_VALUE;
}

CUresult cuGetErrorName(CUresult error, const char** text) { return error_text(error, text, true); }

CUresult cuGetErrorString(CUresult error, const char** text) { return error_text(error, text, false); }

CUresult cuDeviceGet(CUdevice* device, int ordinal) {
  if (device == nullptr) return CUDA_ERROR_INVALID_VALUE;
  DeviceState* d = nullptr;
  const CUresult rc = checked_device(ordinal, &d);
  if (rc == CUDA_SUCCESS) *device = ordinal;
  return rc;
}

// A failed gate reports zero devices with success rather than an error.
CUresult cuDeviceGetCount(int* count) {
  if (count == nullptr) return CUDA_ERROR_INVALID_VALUE;
  *count = device_gate() == cudaSuccess ? device_count() : 0;
  return CUDA_SUCCESS;
}

CUresult cuDeviceGetName(char* name, int length, CUdevice device) {
  if (name == nullptr || length <= 0) return CUDA_ERROR_INVALID_VALUE;
  DeviceState* d = nullptr;
  const CUresult rc = checked_device(device, &d);
  if (rc != CUDA_SUCCESS) return rc;
  // Copies at most length-1 bytes and always terminates, so a long name is cut and a length of 1
  // gives "".
  std::strncpy(name, d->spec.name.c_str(), static_cast<std::size_t>(length) - 1);
  name[length - 1] = '\0';
  return CUDA_SUCCESS;
}

CUresult cuDeviceGetAttribute(int* value, CUdevice_attribute attribute, CUdevice device) {
  if (value == nullptr) return CUDA_ERROR_INVALID_VALUE;
  DeviceState* d = nullptr;
  const CUresult rc = checked_device(device, &d);
  if (rc != CUDA_SUCCESS) return rc;
  return device_attribute(d->spec, attribute, *value) ? CUDA_SUCCESS : CUDA_ERROR_INVALID_VALUE;
}

CUresult cuDevicePrimaryCtxGetState(CUdevice device, unsigned int* flags, int* active) {
  if (flags == nullptr || active == nullptr) return CUDA_ERROR_INVALID_VALUE;
  DeviceState* d = nullptr;
  const CUresult rc = checked_device(device, &d);
  if (rc != CUDA_SUCCESS) return rc;
  State& s = State::get();
  // The primary context's flags and active bit live in DeviceState, so they are read under the
  // State mutex.
  std::lock_guard<std::mutex> lock(s.mutex);
  *flags = d->primary_flags;
  *active = d->primary_active ? 1 : 0;
  return CUDA_SUCCESS;
}

// The scheduling flags of an active primary context cannot change.
CUresult cuDevicePrimaryCtxSetFlags(CUdevice device, unsigned int flags) {
  DeviceState* d = nullptr;
  const CUresult rc = checked_device(device, &d);
  if (rc != CUDA_SUCCESS) return rc;
  // Bits outside CU_CTX_FLAGS_MASK fail, and of the scheduling values only 0, 1, 2 and 4 pass.
  if ((flags & ~static_cast<unsigned>(CU_CTX_FLAGS_MASK)) != 0 || (flags & CU_CTX_SCHED_MASK) == 3 ||
      (flags & CU_CTX_SCHED_MASK) > 4) {
    return CUDA_ERROR_INVALID_VALUE;
  }
  State& s = State::get();
  std::lock_guard<std::mutex> lock(s.mutex);
  // primary_active is set by cuDevicePrimaryCtxRetain, and cuDevicePrimaryCtxRelease does not
  // clear it.
  if (d->primary_active) return CUDA_ERROR_PRIMARY_CONTEXT_ACTIVE;
  d->primary_flags = flags;
  return CUDA_SUCCESS;
}

CUresult cuDevicePrimaryCtxRetain(CUcontext* context, CUdevice device) {
  if (context == nullptr) return CUDA_ERROR_INVALID_VALUE;
  DeviceState* d = nullptr;
  const CUresult rc = checked_device(device, &d);
  if (rc != CUDA_SUCCESS) return rc;
  {
    State& s = State::get();
    std::lock_guard<std::mutex> lock(s.mutex);
    // The active bit is set under the State mutex, which is released before the DriverObjects
    // mutex is taken, so the two locks are never held together here.
    d->primary_active = true;
  }
  DriverObjects& o = objects();
  std::lock_guard<std::mutex> lock(o.mutex);
  auto& primary = o.primary[device];
  // Every retain of an ordinal returns the same handle. It is made on the first call with flags 0,
  // whatever primary_flags holds.
  if (!primary) primary = std::make_unique<CUctx_st>(CUctx_st{device, 0});
  *context = primary.get();
  return CUDA_SUCCESS;
}

CUresult cuDevicePrimaryCtxRelease(CUdevice device) {
  DeviceState* d = nullptr;
  // Only checks the device; retains are not counted.
  return checked_device(device, &d);
}

CUresult cuCtxCreate(CUcontext* context, unsigned int flags, CUdevice device) {
  if (context == nullptr) return CUDA_ERROR_INVALID_VALUE;
  DeviceState* d = nullptr;
  const CUresult rc = checked_device(device, &d);
  if (rc != CUDA_SUCCESS) return rc;
  // The new context replaces the calling thread's current one rather than being pushed on a stack.
  auto owned = std::make_unique<CUctx_st>(CUctx_st{device, flags});
  DriverObjects& o = objects();
  std::lock_guard<std::mutex> lock(o.mutex);
  CUctx_st* raw = owned.get();
  o.contexts.emplace(raw, std::move(owned));
  tls_context() = raw;
  *context = raw;
  return CUDA_SUCCESS;
}

CUresult cuCtxDestroy(CUcontext context) {
  DriverObjects& o = objects();
  std::lock_guard<std::mutex> lock(o.mutex);
  // Only handles made by cuCtxCreate are in this map, so destroying a primary context, or
  // destroying a context twice, gives CUDA_ERROR_INVALID_CONTEXT.
  if (o.contexts.erase(context) == 0) return CUDA_ERROR_INVALID_CONTEXT;
  // Only the calling thread's current context is cleared.
  if (tls_context() == context) tls_context() = nullptr;
  return CUDA_SUCCESS;
}

CUresult cuCtxSetCurrent(CUcontext context) {
  // Any handle is taken unchecked; null returns the thread to the runtime's current device in
  // context_device.
  tls_context() = context;
  return CUDA_SUCCESS;
}

CUresult cuCtxGetCurrent(CUcontext* context) {
  if (context == nullptr) return CUDA_ERROR_INVALID_VALUE;
  *context = tls_context();
  return CUDA_SUCCESS;
}

CUresult cuCtxGetDevice(CUdevice* device) {
  if (device == nullptr) return CUDA_ERROR_INVALID_VALUE;
  int ordinal = 0;
  const CUresult rc = context_device(&ordinal, nullptr);
  if (rc == CUDA_SUCCESS) *device = ordinal;
  return rc;
}

CUresult cuCtxSynchronize(void) {
  const CUresult rc = context_device(nullptr, nullptr);
  if (rc != CUDA_SUCCESS) return rc;
  // Runs every queue, non-blocking streams included, and checks for stray writes only when that
  // succeeded.
  cudaError_t drained = drain_all();
  if (drained == cudaSuccess) drained = check_stray_writes("cuCtxSynchronize", SlackCheck::Whole);
  return to_driver(drained);
}

// Two kinds of image pass. A CPU-device image carries the magic, and its architecture string after
// the module name is checked with runs_on unless it is empty. An ELF cubin passes when
// check_cubin_header accepts its header. Anything else is CUDA_ERROR_INVALID_IMAGE. The image must
// be readable for the 8 bytes compared, and a cubin for its 64-byte header.
CUresult cuModuleLoadData(CUmodule* module, const void* image) {
  if (module == nullptr || image == nullptr) return CUDA_ERROR_INVALID_VALUE;
  DeviceState* device = nullptr;
  const CUresult rc = context_device(nullptr, &device);
  if (rc != CUDA_SUCCESS) return rc;
  auto owned = std::make_unique<CUmod_st>();
  const auto* bytes = static_cast<const char*>(image);
  if (std::memcmp(bytes, kImageMagic, sizeof kImageMagic) == 0) {
    owned->module = bytes + sizeof kImageMagic;
    const char* archs = bytes + sizeof kImageMagic + owned->module.size() + 1;
    if (*archs != '\0' && !runs_on(archs, device->spec.major, device->spec.minor)) {
      return CUDA_ERROR_NO_BINARY_FOR_GPU;
    }
  } else if (std::memcmp(bytes, "\x7f" "ELF", 4) != 0) {
    return CUDA_ERROR_INVALID_IMAGE;
  } else if (const CUresult elf = check_cubin_header(reinterpret_cast<const unsigned char*>(bytes),
                                                     device->spec.major, device->spec.minor);
             elf != CUDA_SUCCESS) {
    return elf;
  }
  // The module is registered only after its image passed; on an early return, owned frees it.
  DriverObjects& o = objects();
  std::lock_guard<std::mutex> lock(o.mutex);
  CUmod_st* raw = owned.get();
  o.modules.emplace(raw, std::move(owned));
  *module = raw;
  return CUDA_SUCCESS;
}

CUresult cuModuleUnload(CUmodule module) {
  DriverObjects& o = objects();
  std::lock_guard<std::mutex> lock(o.mutex);
  // Function handles taken from the module are registry entries, not owned by it, so they stay
  // usable after unload.
  return o.modules.erase(module) != 0 ? CUDA_SUCCESS : CUDA_ERROR_INVALID_HANDLE;
}

CUresult cuModuleGetFunction(CUfunction* function, CUmodule module, const char* name) {
  if (function == nullptr || name == nullptr) return CUDA_ERROR_INVALID_VALUE;
  std::string module_name;
  {
    DriverObjects& o = objects();
    std::lock_guard<std::mutex> lock(o.mutex);
    if (o.modules.count(module) == 0) return CUDA_ERROR_INVALID_HANDLE;
    module_name = module->module;
  }
  // The lookup runs on the copied name after the lock is released. A CUfunction is the registry
  // entry itself, later cast back by cuFuncSetAttribute and cuLaunchKernel.
  const RegistryEntry* entry = find_registered(module_name, name);
  if (entry == nullptr) return CUDA_ERROR_NOT_FOUND;
  *function = reinterpret_cast<CUfunction>(const_cast<RegistryEntry*>(entry));
  return CUDA_SUCCESS;
}

CUresult cuFuncSetAttribute(CUfunction function, CUfunction_attribute attribute, int value) {
  if (function == nullptr) return CUDA_ERROR_INVALID_HANDLE;
  const auto* entry = reinterpret_cast<const RegistryEntry*>(function);
  return to_driver(set_kernel_attribute(entry->kernel, attribute, value));
}

CUresult cuLaunchKernel(CUfunction function, unsigned int grid_x, unsigned int grid_y, unsigned int grid_z,
                        unsigned int block_x, unsigned int block_y, unsigned int block_z, unsigned int shared_bytes,
                        CUstream stream, void** params, void** extra) {
  if (function == nullptr) return CUDA_ERROR_INVALID_HANDLE;
  const auto* entry = reinterpret_cast<const RegistryEntry*>(function);
  const dim3 grid(grid_x, grid_y, grid_z);
  const dim3 block(block_x, block_y, block_z);
  DriverCallScope driver_call;
  // Without extra, params go straight to the entry's launcher.
  if (extra == nullptr) {
    return to_driver(entry->launcher(entry->kernel, entry->symbol.c_str(), grid, block, nullptr, shared_bytes, stream, params));
  }
  // The packed form: (CU_LAUNCH_PARAM_BUFFER_POINTER, buffer, CU_LAUNCH_PARAM_BUFFER_SIZE,
  // &size, CU_LAUNCH_PARAM_END), in either order; never together with params.
  if (params != nullptr) return CUDA_ERROR_INVALID_VALUE;
  const void* buffer = nullptr;
  const std::size_t* size = nullptr;
  // Walks key/value pairs up to CU_LAUNCH_PARAM_END, and any other key fails. Example:
  // {BUFFER_POINTER, buf, BUFFER_SIZE, &n, END} sets buffer to buf and size to &n.
  for (void** e = extra; *e != CU_LAUNCH_PARAM_END; e += 2) {
    if (*e == CU_LAUNCH_PARAM_BUFFER_POINTER) {
      buffer = e[1];
    } else if (*e == CU_LAUNCH_PARAM_BUFFER_SIZE) {
      size = static_cast<const std::size_t*>(e[1]);
    } else {
      return CUDA_ERROR_INVALID_VALUE;
    }
  }
  // Both keys must have been present.
  if (buffer == nullptr || size == nullptr) return CUDA_ERROR_INVALID_VALUE;
  return to_driver(entry->packed_launcher(entry->kernel, entry->symbol.c_str(), grid, block, shared_bytes, stream,
                                          buffer, *size));
}

CUresult cuMemAlloc(CUdeviceptr* pointer, size_t bytes) {
  // Zero bytes is rejected rather than giving a null pointer.
  if (pointer == nullptr || bytes == 0) return CUDA_ERROR_INVALID_VALUE;
  DeviceState* d = nullptr;
  const CUresult rc = context_device(nullptr, &d);
  if (rc != CUDA_SUCCESS) return rc;
  void* memory = nullptr;
  const cudaError_t e = allocate(MemoryKind::Device, d, bytes, &memory);
  // Any allocation failure reads as out of memory.
  if (e != cudaSuccess) return CUDA_ERROR_OUT_OF_MEMORY;
  *pointer = reinterpret_cast<CUdeviceptr>(memory);
  return CUDA_SUCCESS;
}

// Every queue runs first, so queued work using the pointer finishes before it is released; errors
// from that work are dropped.
CUresult cuMemFree(CUdeviceptr pointer) {
  (void)drain_all();
  const cudaError_t rc = release(MemoryKind::Device, reinterpret_cast<void*>(pointer));
  if (rc == cudaErrorIllegalAddress) return CUDA_ERROR_ILLEGAL_ADDRESS;  // freed; a stray store was found
  return rc == cudaSuccess ? CUDA_SUCCESS : CUDA_ERROR_INVALID_VALUE;
}

// Only the queues the legacy stream waits for run first, so queued work of non-blocking streams
// may still be pending.
CUresult cuMemsetD8(CUdeviceptr pointer, unsigned char value, size_t count) {
  (void)drain_blocking();
  return set(reinterpret_cast<void*>(pointer), value, count) == cudaSuccess ? CUDA_SUCCESS : CUDA_ERROR_INVALID_VALUE;
}

CUresult cuMemsetD32(CUdeviceptr pointer, unsigned int value, size_t count) {
  auto* words = reinterpret_cast<unsigned int*>(pointer);
  // A zero count succeeds before any drain or pointer check, even for a null pointer.
  if (count == 0) return CUDA_SUCCESS;
  (void)drain_blocking();
  if (words == nullptr || !inside_allocation(words, count * 4)) return CUDA_ERROR_INVALID_VALUE;
  for (size_t i = 0; i < count; ++i) words[i] = value;
  return CUDA_SUCCESS;
}

// Like the memsets, the copies first run what the legacy default stream would wait for and drop
// its errors.
CUresult cuMemcpyHtoD(CUdeviceptr destination, const void* source, size_t bytes) {
  (void)drain_blocking();
  return to_driver(copy(reinterpret_cast<void*>(destination), source, bytes, cudaMemcpyHostToDevice));
}

CUresult cuMemcpyDtoH(void* destination, CUdeviceptr source, size_t bytes) {
  (void)drain_blocking();
  return to_driver(copy(destination, reinterpret_cast<const void*>(source), bytes, cudaMemcpyDeviceToHost));
}

CUresult cuMemcpyDtoD(CUdeviceptr destination, CUdeviceptr source, size_t bytes) {
  (void)drain_blocking();
  return to_driver(copy(reinterpret_cast<void*>(destination), reinterpret_cast<const void*>(source), bytes,
                        cudaMemcpyDeviceToDevice));
}

CUresult cuStreamSynchronize(CUstream stream) {
  // The stream is checked, drained, then checked for stray writes with SlackCheck::Near rather
  // than the whole check cuCtxSynchronize uses. Each step runs only after the previous one
  // succeeded.
  cudaError_t rc = check_stream(stream);
  if (rc == cudaSuccess) rc = drain_stream(stream);
  if (rc == cudaSuccess) rc = check_stray_writes("cuStreamSynchronize", SlackCheck::Near);
  return to_driver(rc);
}

// The CPU device has no TMA unit: the descriptor only records its arguments
// (so host code that builds one proceeds), and the kernel that would use it
// refuses to run.
CUresult cuTensorMapEncodeTiled(CUtensorMap* map, CUtensorMapDataType type, cuuint32_t rank, void* address,
                                const cuuint64_t* sizes, const cuuint64_t* strides, const cuuint32_t* box,
                                const cuuint32_t* element_strides, CUtensorMapInterleave interleave,
                                CUtensorMapSwizzle swizzle, CUtensorMapL2promotion promotion,
                                CUtensorMapFloatOOBfill fill) {
  return korvane::sim::encode_tensor_map(map, type, rank, address, sizes, strides, box, element_strides, interleave,
                                         swizzle, promotion, fill);
}

}  // extern "C"

// cuCtxCreate of driver API 13 (context parameters first).
CUresult korvane_sim_cuCtxCreate_v4(CUcontext* context, CUctxCreateParams*, unsigned int flags, CUdevice device) {
  // The context parameters are ignored; flags and device go to cuCtxCreate.
  return cuCtxCreate(context, flags, device);
}
