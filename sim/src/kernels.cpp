// Kernel launches: validation, attributes, the runtime's launch calls and the
// registry of CPU-built kernels for module loading.
#include "kernels.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include "cuda_runtime_api.h"
#include "deferred.h"
#include "grid.h"
#include "issue_trace.h"
#include "kernel_figures.h"
#include "kernel_names.h"
#include "memory.h"
#include "state.h"
#include "streams.h"

namespace korvane::sim {
namespace {

struct Kernels {
  std::mutex mutex;
  std::map<const void*, KernelAttributes> attributes;
  std::deque<RegistryEntry> registry;  // stable addresses: CUfunction points into it
};

Kernels& kernels() {
  static Kernels k;
  return k;
}

thread_local int tls_driver_depth = 0;

}  // namespace

bool runs_on(const char* archs, int major, int minor) {
  if (archs == nullptr) return true;
  const int device = major * 10 + minor;
  const char* p = archs;
  while (*p != '\0') {
    while (*p == ' ' || *p == ';' || *p == ',') ++p;
    if (*p == '\0') break;
    char* end = nullptr;
    const long arch = std::strtol(p, &end, 10);
    if (end == p) return false;
    const bool specific = *end == 'a';
    while (*end != '\0' && *end != ' ' && *end != ';' && *end != ',') ++end;
    p = end;
    if (specific ? arch == device : (arch / 10 == major && arch % 10 <= minor)) return true;
  }
  return false;
}

namespace {

cudaError_t validate(const KernelLaunch& l, const DeviceState& device, int ordinal) {
  const dim3& b = l.block;
  const dim3& g = l.grid;
  if (b.x == 0 || b.y == 0 || b.z == 0 || b.x > 1024 || b.y > 1024 || b.z > 64 ||
      static_cast<unsigned long long>(b.x) * b.y * b.z > 1024) {
    return cudaErrorInvalidConfiguration;
  }
  if (g.x == 0 || g.y == 0 || g.z == 0 || g.x > 2147483647u || g.y > 65535 || g.z > 65535) {
    return cudaErrorInvalidConfiguration;
  }
  const int stream_device = korvane::sim::stream_device(l.stream);
  if (stream_device >= 0 && stream_device != ordinal) return cudaErrorInvalidResourceHandle;
  if (!runs_on(l.archs, device.spec.major, device.spec.minor)) return cudaErrorNoKernelImageForDevice;
  // The static part, where the figures know it, is checked with the registers.
  const KernelAttributes a = kernel_attributes(l.kernel);
  const std::size_t dynamic_limit =
      a.max_dynamic_shared >= 0 ? static_cast<std::size_t>(a.max_dynamic_shared) : device.spec.shared_per_block;
  if (l.shared_bytes > dynamic_limit || l.shared_bytes > device.spec.shared_per_block_optin) {
    return cudaErrorInvalidValue;
  }
  return cudaSuccess;
}

// Clusters: compute capability 9.0 and later; the grid made of whole
// clusters; at most 8 blocks, or 16 once the kernel allows non-portable sizes.
cudaError_t validate_cluster(const KernelLaunch& l, const DeviceState& device) {
  const dim3& c = l.cluster;
  if (c.x == 0 || c.y == 0 || c.z == 0) return cudaErrorInvalidClusterSize;
  const unsigned size = c.x * c.y * c.z;
  if (size == 1) return cudaSuccess;
  if (device.spec.major < 9) return cudaErrorNotSupported;
  if (l.grid.x % c.x != 0 || l.grid.y % c.y != 0 || l.grid.z % c.z != 0) return cudaErrorInvalidClusterSize;
  const unsigned limit = kernel_attributes(l.kernel).non_portable_clusters ? 16 : 8;
  return size > limit ? cudaErrorInvalidClusterSize : cudaSuccess;
}

bool same(dim3 a, dim3 b) { return a.x == b.x && a.y == b.y && a.z == b.z; }

cudaError_t finish(cudaError_t rc) { return in_driver_call() ? rc : record(rc); }

}  // namespace

DriverCallScope::DriverCallScope() { ++tls_driver_depth; }
DriverCallScope::~DriverCallScope() { --tls_driver_depth; }
bool in_driver_call() { return tls_driver_depth > 0; }

KernelAttributes kernel_attributes(const void* kernel) {
  Kernels& k = kernels();
  std::lock_guard<std::mutex> lock(k.mutex);
  auto it = k.attributes.find(kernel);
  return it == k.attributes.end() ? KernelAttributes{} : it->second;
}

namespace {

// The figures of `kernel` (a registered symbol or a launch helper's kernel) on `device`.
const KernelFigures* figures_of(const void* kernel, const DeviceState& device) {
  KernelLaunch probe;
  probe.kernel = kernel;
  const RegistryEntry* entry = find_registered(kernel);
  const std::string name = entry != nullptr ? entry->symbol : launch_name(probe);
  return kernel_figures(name, device.spec.major * 10 + device.spec.minor);
}

std::size_t static_shared(const void* kernel, const DeviceState& device) {
  const KernelFigures* f = figures_of(kernel, device);
  return f != nullptr ? static_cast<std::size_t>(f->static_shared) : 0;
}

}  // namespace

cudaError_t set_kernel_attribute(const void* kernel, int attribute, int value) {
  if (kernel == nullptr) return cudaErrorInvalidDeviceFunction;
  DeviceState* d = nullptr;
  const cudaError_t rc = current_device(&d);
  if (rc != cudaSuccess) return rc;
  const std::size_t static_bytes = static_shared(kernel, *d);  // before the lock: the lookup takes it
  Kernels& k = kernels();
  std::lock_guard<std::mutex> lock(k.mutex);
  KernelAttributes& a = k.attributes[kernel];
  switch (attribute) {
    case cudaFuncAttributeRequiredClusterWidth:
    case cudaFuncAttributeRequiredClusterHeight:
    case cudaFuncAttributeRequiredClusterDepth:
      // Compile-time cluster shapes are the kernel's own (__cluster_dims__).
      return cudaErrorInvalidValue;
    case cudaFuncAttributeMaxDynamicSharedMemorySize:
      // Static shared memory comes out of the same opt-in limit.
      if (value < 0 || static_cast<std::size_t>(value) + static_bytes > d->spec.shared_per_block_optin) {
        return cudaErrorInvalidValue;
      }
      a.max_dynamic_shared = value;
      return cudaSuccess;
    case cudaFuncAttributePreferredSharedMemoryCarveout:
      if (value < -1 || value > 100) return cudaErrorInvalidValue;
      a.carveout = value;
      return cudaSuccess;
    case cudaFuncAttributeNonPortableClusterSizeAllowed:
      if (d->spec.major < 9) return cudaErrorInvalidValue;
      a.non_portable_clusters = value != 0;
      return cudaSuccess;
    default:
      return cudaErrorInvalidValue;
  }
}

void set_compiled_cluster(const void* kernel, dim3 cluster) {
  Kernels& k = kernels();
  std::lock_guard<std::mutex> lock(k.mutex);
  k.attributes[kernel].compiled_cluster = cluster;
}

namespace {

// Runs a validated launch; a failure is reported on stderr and kept as the
// last launch message. A store the kernel made into the slack of an
// allocation (memory.h) fails it with cudaErrorIllegalAddress.
cudaError_t run_launch(KernelLaunch running, const DeviceState& device) {
  std::string message;
  running.thread_order = thread_order();
  running.thread_order_seed = thread_order_seed();
  running.name = launch_name(running);  // resolved here: a guard page's fault handler cannot
  cudaError_t rc = run_grid(running, reverse_blocks(), host_threads(), message);
  if (rc == kRunAgainInClusters) {
    // Nothing ran: every block stops at the kernel's first statement.
    running.cluster = kernel_attributes(running.kernel).compiled_cluster;
    rc = validate_cluster(running, device);
    if (rc == cudaSuccess) rc = run_grid(running, reverse_blocks(), host_threads(), message);
    if (rc == cudaErrorInvalidClusterSize && message.empty()) return rc;
  }
  const std::string stray = take_stray_writes(&device, SlackCheck::Near);
  if (!stray.empty()) {
    const std::string text = std::string(running.name) + ": " + stray;
    if (rc == cudaSuccess) {
      rc = cudaErrorIllegalAddress;
      message = text;
    } else {
      message += "; " + text;
    }
  }
  if (rc != cudaSuccess) {
    std::fprintf(stderr, "korvane sim: %s\n", message.c_str());
    set_last_launch_message(message);
  }
  return rc;
}

}  // namespace

void set_launch_bounds(const void* kernel, int threads) {
  Kernels& k = kernels();
  std::lock_guard<std::mutex> lock(k.mutex);
  k.attributes[kernel].launch_bounds = threads;
}

cudaError_t launch_kernel(const KernelLaunch& launch) {
  DeviceState* device = nullptr;
  int ordinal = 0;
  cudaError_t rc = current_device(&device, &ordinal);
  // A driver launch runs on the device of the thread's driver context.
  if (rc == cudaSuccess && in_driver_call() && driver_context_device() >= 0) {
    ordinal = driver_context_device();
    device = device_at(ordinal);
    if (device == nullptr) rc = cudaErrorInvalidDevice;
  }
  if (rc == cudaSuccess) rc = check_stream(launch.stream);
  if (rc == cudaSuccess) rc = validate(launch, *device, ordinal);
  KernelLaunch running = launch;
  running.device = ordinal;
  running.compute_capability = device != nullptr ? device->spec.major * 10 + device->spec.minor : 0;
  running.async_at_issue = State::get().async_at_issue;
  // A kernel compiled with __cluster_dims__ runs in clusters of that shape;
  // a launch that names another shape fails.
  const dim3 compiled = kernel_attributes(launch.kernel).compiled_cluster;
  if (rc == cudaSuccess && compiled.x != 0) {
    if (launch.cluster_given && !same(launch.cluster, compiled)) rc = cudaErrorInvalidClusterSize;
    running.cluster = compiled;
  }
  if (rc == cudaSuccess) rc = validate_cluster(running, *device);
  std::string message;
  if (rc == cudaSuccess) {
    const KernelFigures* figures = kernel_figures(launch_name(launch), running.compute_capability);
    running.registers = figures != nullptr ? figures->registers : 0;
    const bool opted_in = kernel_attributes(launch.kernel).max_dynamic_shared >= 0;
    rc = check_launch_resources(running, figures, opted_in, *device, message);
    if (rc != cudaSuccess) {
      std::fprintf(stderr, "korvane sim: %s\n", message.c_str());
      set_last_launch_message(message);
      return finish(rc);
    }
  }
  if (rc == cudaSuccess) rc = take_launch_fault(launch, ordinal);
  if (rc != cudaSuccess) return finish(rc);
  trace_launch(running);
  if (defers(running.stream) && running.clone_closure != nullptr) {
    // Waits in its stream with its own copy of the parameters.
    std::shared_ptr<const void> closure = running.clone_closure(running.closure);
    enqueue(running.stream, [running, closure, device]() mutable {
      running.closure = closure.get();
      return run_launch(running, *device);
    });
    return finish(cudaSuccess);
  }
  // The default stream runs after the work queued on the blocking streams.
  if (deferred_streams()) (void)drain_blocking();
  return finish(run_launch(running, *device));
}

void register_kernel_entry(const char* module, const char* symbol, const void* kernel, RegisteredLauncher launcher,
                           PackedLauncher packed_launcher) {
  Kernels& k = kernels();
  std::lock_guard<std::mutex> lock(k.mutex);
  for (RegistryEntry& e : k.registry) {
    if (e.module == module && e.symbol == symbol) {
      e.kernel = kernel;
      e.launcher = launcher;
      e.packed_launcher = packed_launcher;
      return;
    }
  }
  k.registry.push_back(RegistryEntry{module, symbol, kernel, launcher, packed_launcher});
}

const RegistryEntry* find_registered(const std::string& module, const std::string& symbol) {
  Kernels& k = kernels();
  std::lock_guard<std::mutex> lock(k.mutex);
  for (const RegistryEntry& e : k.registry) {
    if ((module.empty() || e.module == module) && e.symbol == symbol) return &e;
  }
  return nullptr;
}

const RegistryEntry* find_registered(const void* kernel) {
  Kernels& k = kernels();
  std::lock_guard<std::mutex> lock(k.mutex);
  for (const RegistryEntry& e : k.registry) {
    if (e.kernel == kernel) return &e;
  }
  return nullptr;
}

cudaError_t module_func_attributes(cudaFuncAttributes* attributes, const void* kernel, const char* archs) {
  if (attributes != nullptr && kernel != nullptr) {
    DeviceState* d = nullptr;
    const cudaError_t rc = current_device(&d);
    if (rc != cudaSuccess) return record(rc);
    if (!runs_on(archs, d->spec.major, d->spec.minor)) return record(cudaErrorNoKernelImageForDevice);
  }
  return cudaFuncGetAttributes(attributes, kernel);
}

}  // namespace korvane::sim

using korvane::sim::record;

extern "C" {

cudaError_t cudaFuncSetAttribute(const void* function, cudaFuncAttribute attribute, int value) {
  return record(korvane::sim::set_kernel_attribute(function, attribute, value));
}

cudaError_t cudaFuncGetAttributes(cudaFuncAttributes* attributes, const void* function) {
  if (attributes == nullptr) return record(cudaErrorInvalidValue);
  if (function == nullptr) return record(cudaErrorInvalidDeviceFunction);
  korvane::sim::DeviceState* d = nullptr;
  const cudaError_t rc = korvane::sim::current_device(&d);
  if (rc != cudaSuccess) return record(rc);
  const korvane::sim::KernelAttributes a = korvane::sim::kernel_attributes(function);
  // The compiled figures of the image this device runs; kernels the table
  // does not know report 32 registers and no static shared memory.
  const korvane::sim::KernelFigures* figures = korvane::sim::figures_of(function, *d);
  const int registers = figures != nullptr ? figures->registers : 32;
  int threads = a.launch_bounds > 0 ? std::min(a.launch_bounds, 1024) : 1024;
  while (threads > 32 && korvane::sim::block_registers(registers, static_cast<unsigned>(threads)) > d->spec.registers_per_sm) {
    threads -= 32;
  }
  std::memset(attributes, 0, sizeof *attributes);
  attributes->maxThreadsPerBlock = threads;
  attributes->numRegs = registers;
  attributes->sharedSizeBytes = figures != nullptr ? static_cast<std::size_t>(figures->static_shared) : 0;
  attributes->binaryVersion = d->spec.major * 10 + d->spec.minor;
  attributes->ptxVersion = 0;  // modules carry SASS only
  // Until the opt-in: what the static part leaves of the shared memory per block.
  attributes->maxDynamicSharedSizeBytes =
      a.max_dynamic_shared >= 0
          ? a.max_dynamic_shared
          : static_cast<int>(d->spec.shared_per_block - std::min(d->spec.shared_per_block, attributes->sharedSizeBytes));
  attributes->preferredShmemCarveout = a.carveout;
  attributes->nonPortableClusterSizeAllowed = a.non_portable_clusters ? 1 : 0;
  attributes->requiredClusterWidth = static_cast<int>(a.compiled_cluster.x);
  attributes->requiredClusterHeight = static_cast<int>(a.compiled_cluster.y);
  attributes->requiredClusterDepth = static_cast<int>(a.compiled_cluster.z);
  attributes->clusterDimMustBeSet = 0;
  return cudaSuccess;
}

// Only kernels in the registry can be launched from an untyped argument array.
cudaError_t cudaLaunchKernel(const void* function, dim3 grid, dim3 block, void** args, size_t shared_bytes,
                             cudaStream_t stream) {
  const korvane::sim::RegistryEntry* entry = korvane::sim::find_registered(function);
  if (entry == nullptr) return record(cudaErrorInvalidDeviceFunction);
  return entry->launcher(entry->kernel, entry->symbol.c_str(), grid, block, nullptr, shared_bytes, stream, args);
}

// The cluster-dimension attribute runs the grid in clusters; the other
// attributes (priorities, programmatic serialization, ...) change nothing the
// CPU device models.
cudaError_t cudaLaunchKernelExC(const cudaLaunchConfig_t* config, const void* function, void** args) {
  if (config == nullptr || (config->numAttrs > 0 && config->attrs == nullptr)) return record(cudaErrorInvalidValue);
  const dim3* cluster = nullptr;
  dim3 shape;
  for (unsigned i = 0; i < config->numAttrs; ++i) {
    const cudaLaunchAttribute& a = config->attrs[i];
    if (a.id == cudaLaunchAttributeClusterDimension) {
      shape = dim3(a.val.clusterDim.x, a.val.clusterDim.y, a.val.clusterDim.z);
      cluster = &shape;
    }
  }
  const korvane::sim::RegistryEntry* entry = korvane::sim::find_registered(function);
  if (entry == nullptr) return record(cudaErrorInvalidDeviceFunction);
  return entry->launcher(entry->kernel, entry->symbol.c_str(), config->gridDim, config->blockDim, cluster,
                         config->dynamicSmemBytes, config->stream, args);
}

cudaError_t cudaOccupancyMaxActiveBlocksPerMultiprocessor(int* blocks, const void* function, int block_size,
                                                          size_t shared_bytes) {
  if (blocks == nullptr || block_size <= 0) return record(cudaErrorInvalidValue);
  if (function == nullptr) return record(cudaErrorInvalidDeviceFunction);
  korvane::sim::DeviceState* d = nullptr;
  const cudaError_t rc = korvane::sim::current_device(&d);
  if (rc != cudaSuccess) return record(rc);
  const int warps = (block_size + 31) / 32;
  int n = std::min(d->spec.max_blocks_per_sm, d->spec.max_threads_per_sm / (warps * 32));
  if (shared_bytes > 0) n = std::min(n, static_cast<int>(d->spec.shared_per_sm / shared_bytes));
  *blocks = std::max(n, 0);
  return cudaSuccess;
}

cudaError_t cudaOccupancyMaxActiveClusters(int* clusters, const void*, const cudaLaunchConfig_t*) {
  if (clusters != nullptr) *clusters = 0;
  return record(cudaErrorNotSupported);
}

}  // extern "C"
