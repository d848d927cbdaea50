#include "memory.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "memory_guard.h"

namespace korvane::sim {
namespace {

struct Allocation {
  DeviceState* device;
  GuardedBlock block;  // its start, size and kind
};

struct Registry {
  std::mutex mutex;
  std::map<std::uintptr_t, Allocation> live;  // keyed by start address
};

// Never destroyed: memory still allocated when the process ends is released
// with it, as a driver releases a context's memory, and stays reachable from
// here until then (a leak check counts only host memory the program lost).
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

constexpr std::size_t kDeviceAlignment = 256;
constexpr std::size_t kHostAlignment = 4096;

bool range_inside(const Registry& r, std::uintptr_t start, std::size_t bytes) {
  auto it = r.live.upper_bound(start);
  if (it == r.live.begin()) return false;
  --it;
  const std::uintptr_t begin = it->first;
  const std::uintptr_t end = begin + std::max<std::size_t>(it->second.block.bytes, 1);
  return start >= begin && start <= end && bytes <= end - start;
}

}  // namespace

cudaError_t allocate(MemoryKind kind, DeviceState* device, std::size_t bytes, void** pointer) {
  *pointer = nullptr;
  if (bytes == 0) return cudaSuccess;
  if (take_allocation_fault()) return cudaErrorMemoryAllocation;
  if (kind == MemoryKind::Device) {
    const std::size_t used = device->used_memory.fetch_add(bytes) + bytes;
    if (used > device->spec.total_memory) {
      device->used_memory.fetch_sub(bytes);
      return cudaErrorMemoryAllocation;
    }
  }
  const std::size_t alignment = kind == MemoryKind::Device ? kDeviceAlignment : kHostAlignment;
  GuardedBlock block;
  if (!map_guarded(kind, bytes, alignment, block)) {
    if (kind == MemoryKind::Device) device->used_memory.fetch_sub(bytes);
    return cudaErrorMemoryAllocation;
  }
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.live[reinterpret_cast<std::uintptr_t>(block.start)] = Allocation{device, block};
  *pointer = block.start;
  return cudaSuccess;
}

cudaError_t release(MemoryKind kind, void* pointer) {
  if (pointer == nullptr) return cudaSuccess;
  Registry& r = registry();
  Allocation a{};
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.live.find(reinterpret_cast<std::uintptr_t>(pointer));
    if (it == r.live.end() || it->second.block.kind != kind) return cudaErrorInvalidValue;
    a = it->second;
    r.live.erase(it);
  }
  if (kind == MemoryKind::Device) a.device->used_memory.fetch_sub(a.block.bytes);
  std::ptrdiff_t offset = 0;
  const bool stray = take_stray_write(a.block, SlackCheck::Whole, offset);
  if (stray) std::fprintf(stderr, "korvane sim: at free: %s\n", stray_write_text(a.block, offset).c_str());
  unmap_guarded(a.block);
  return stray ? cudaErrorIllegalAddress : cudaSuccess;
}

std::string take_stray_writes(const DeviceState* device, SlackCheck extent) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  std::string found;
  for (const auto& [start, a] : r.live) {
    if (device != nullptr && a.block.kind == MemoryKind::Device && a.device != device) continue;
    std::ptrdiff_t offset = 0;
    if (take_stray_write(a.block, extent, offset) && found.empty()) found = stray_write_text(a.block, offset);
  }
  return found;
}

cudaError_t check_stray_writes(const char* call, SlackCheck extent) {
  const std::string found = take_stray_writes(nullptr, extent);
  if (found.empty()) return cudaSuccess;
  std::fprintf(stderr, "korvane sim: at %s: %s\n", call, found.c_str());
  return cudaErrorIllegalAddress;
}

bool inside_allocation(const void* pointer, std::size_t bytes) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  return range_inside(r, reinterpret_cast<std::uintptr_t>(pointer), bytes);
}

cudaError_t check_copy(void* destination, const void* source, std::size_t bytes, cudaMemcpyKind kind) {
  if (bytes == 0) return cudaSuccess;
  if (destination == nullptr || source == nullptr) return cudaErrorInvalidValue;
  switch (kind) {
    case cudaMemcpyHostToHost:
    case cudaMemcpyDefault:
      break;
    case cudaMemcpyHostToDevice:
      if (!inside_allocation(destination, bytes)) return cudaErrorInvalidValue;
      break;
    case cudaMemcpyDeviceToHost:
      if (!inside_allocation(source, bytes)) return cudaErrorInvalidValue;
      break;
    case cudaMemcpyDeviceToDevice:
      if (!inside_allocation(destination, bytes) || !inside_allocation(source, bytes)) return cudaErrorInvalidValue;
      break;
    default:
      return cudaErrorInvalidMemcpyDirection;
  }
  return cudaSuccess;
}

cudaError_t copy(void* destination, const void* source, std::size_t bytes, cudaMemcpyKind kind) {
  const cudaError_t rc = check_copy(destination, source, bytes, kind);
  if (rc == cudaSuccess && bytes != 0) std::memmove(destination, source, bytes);
  return rc;
}

cudaError_t set(void* destination, int value, std::size_t bytes) {
  if (bytes == 0) return cudaSuccess;
  if (destination == nullptr || !inside_allocation(destination, bytes)) return cudaErrorInvalidValue;
  std::memset(destination, value, bytes);
  return cudaSuccess;
}

}  // namespace korvane::sim
