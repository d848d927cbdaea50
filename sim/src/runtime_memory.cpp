// Runtime API: device and pinned host memory, copies, sets and symbols.
#include <cstring>

#include "deferred.h"
#include "issue_trace.h"
#include "memory.h"
#include "state.h"
#include "streams.h"

using korvane::sim::DeviceState;
using korvane::sim::MemoryKind;
using korvane::sim::record;

namespace {

cudaError_t allocate_on_current(MemoryKind kind, void** pointer, size_t bytes) {
  if (pointer == nullptr) return cudaErrorInvalidValue;
  DeviceState* d = nullptr;
  const cudaError_t rc = korvane::sim::current_device(&d);
  if (rc != cudaSuccess) return rc;
  return korvane::sim::allocate(kind, d, bytes, pointer);
}

bool to_symbol_kind(cudaMemcpyKind kind) {
  return kind == cudaMemcpyHostToDevice || kind == cudaMemcpyDeviceToDevice || kind == cudaMemcpyDefault;
}

bool from_symbol_kind(cudaMemcpyKind kind) {
  return kind == cudaMemcpyDeviceToHost || kind == cudaMemcpyDeviceToDevice || kind == cudaMemcpyDefault;
}

// __constant__ / __device__ variables are host objects, so only the side that
// is not the symbol is checked against the allocations.
cudaError_t copy_to_symbol(const void* symbol, const void* source, size_t bytes, size_t offset, cudaMemcpyKind kind) {
  if (symbol == nullptr) return cudaErrorInvalidSymbol;
  if (!to_symbol_kind(kind)) return cudaErrorInvalidMemcpyDirection;
  if (bytes == 0) return cudaSuccess;
  if (source == nullptr) return cudaErrorInvalidValue;
  if (kind == cudaMemcpyDeviceToDevice && !korvane::sim::inside_allocation(source, bytes)) return cudaErrorInvalidValue;
  std::memmove(static_cast<char*>(const_cast<void*>(symbol)) + offset, source, bytes);
  return cudaSuccess;
}

}  // namespace

extern "C" {

cudaError_t cudaMalloc(void** pointer, size_t bytes) {
  return record(allocate_on_current(MemoryKind::Device, pointer, bytes));
}

cudaError_t cudaFree(void* pointer) {
  if (pointer == nullptr) return cudaSuccess;
  (void)korvane::sim::drain_all();  // freeing waits for the device's work
  return record(korvane::sim::release(MemoryKind::Device, pointer));
}

cudaError_t cudaHostAlloc(void** pointer, size_t bytes, unsigned int flags) {
  if ((flags & ~0x7u) != 0) return record(cudaErrorInvalidValue);
  return record(allocate_on_current(MemoryKind::PinnedHost, pointer, bytes));
}

cudaError_t cudaMallocHost(void** pointer, size_t bytes) {
  return record(allocate_on_current(MemoryKind::PinnedHost, pointer, bytes));
}

cudaError_t cudaFreeHost(void* pointer) {
  if (pointer == nullptr) return cudaSuccess;
  (void)korvane::sim::drain_all();
  return record(korvane::sim::release(MemoryKind::PinnedHost, pointer));
}

cudaError_t cudaMemcpy(void* destination, const void* source, size_t bytes, cudaMemcpyKind kind) {
  korvane::sim::trace_issue(korvane::sim::IssuedKind::Copy, nullptr, nullptr, bytes);
  (void)korvane::sim::drain_blocking();  // the legacy default stream
  return record(korvane::sim::copy(destination, source, bytes, kind));
}

cudaError_t cudaMemset(void* destination, int value, size_t bytes) {
  korvane::sim::trace_issue(korvane::sim::IssuedKind::Set, nullptr, nullptr, bytes);
  (void)korvane::sim::drain_blocking();
  return record(korvane::sim::set(destination, value, bytes));
}

cudaError_t cudaMemcpyToSymbol(const void* symbol, const void* source, size_t bytes, size_t offset,
                               cudaMemcpyKind kind) {
  (void)korvane::sim::drain_blocking();
  return record(copy_to_symbol(symbol, source, bytes, offset, kind));
}

cudaError_t cudaMemcpyToSymbolAsync(const void* symbol, const void* source, size_t bytes, size_t offset,
                                    cudaMemcpyKind kind, cudaStream_t stream) {
  const cudaError_t rc = korvane::sim::check_stream(stream);
  if (rc != cudaSuccess) return record(rc);
  if (korvane::sim::defers(stream)) {
    korvane::sim::enqueue(stream, [=] { return copy_to_symbol(symbol, source, bytes, offset, kind); });
    return cudaSuccess;
  }
  (void)korvane::sim::drain_blocking();
  return record(copy_to_symbol(symbol, source, bytes, offset, kind));
}

cudaError_t cudaMemcpyFromSymbol(void* destination, const void* symbol, size_t bytes, size_t offset,
                                 cudaMemcpyKind kind) {
  if (symbol == nullptr) return record(cudaErrorInvalidSymbol);
  (void)korvane::sim::drain_blocking();
  if (!from_symbol_kind(kind)) return record(cudaErrorInvalidMemcpyDirection);
  if (bytes == 0) return cudaSuccess;
  if (destination == nullptr) return record(cudaErrorInvalidValue);
  if (kind == cudaMemcpyDeviceToDevice && !korvane::sim::inside_allocation(destination, bytes)) {
    return record(cudaErrorInvalidValue);
  }
  std::memmove(destination, static_cast<const char*>(symbol) + offset, bytes);
  return cudaSuccess;
}

cudaError_t cudaGetSymbolAddress(void** address, const void* symbol) {
  if (address == nullptr) return record(cudaErrorInvalidValue);
  if (symbol == nullptr) return record(cudaErrorInvalidSymbol);
  *address = const_cast<void*>(symbol);
  return cudaSuccess;
}

}  // extern "C"
