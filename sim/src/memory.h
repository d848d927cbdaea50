#pragma once
// Device and pinned host allocations of the CPU device. Both are host memory;
// the registry knows every live allocation so copies and sets can check that
// their device side lies inside one, as the GPU would fault otherwise.

#include <cstddef>

#include "cuda_runtime_api.h"
#include "state.h"

namespace korvane::sim {

enum class MemoryKind { Device, PinnedHost };

// Every byte of a fresh device or pinned allocation, re-allocations of a
// freed address included.
inline constexpr unsigned char kPoisonByte = 0xA5;

// Allocates `bytes` (0 gives null and success), filled with kPoisonByte.
// Device memory counts against the device's total and is 256-byte aligned.
cudaError_t allocate(MemoryKind kind, DeviceState* device, std::size_t bytes, void** pointer);
// Frees an allocation of `kind` that starts at `pointer` (null is fine).
cudaError_t release(MemoryKind kind, void* pointer);
// True when [pointer, pointer + bytes) lies inside one live allocation.
bool inside_allocation(const void* pointer, std::size_t bytes);

// The checks of copy, without copying.
cudaError_t check_copy(void* destination, const void* source, std::size_t bytes, cudaMemcpyKind kind);
// cudaMemcpy semantics: checks the kind and the device-side ranges, then copies.
cudaError_t copy(void* destination, const void* source, std::size_t bytes, cudaMemcpyKind kind);
// cudaMemset semantics on device or pinned host memory.
cudaError_t set(void* destination, int value, std::size_t bytes);

}  // namespace korvane::sim
