#pragma once
// Device and pinned host allocations of the CPU device. Both are host memory;
// the registry knows every live allocation so copies and sets can check that
// their device side lies inside one, as the GPU would fault otherwise. Each
// allocation lies between guard pages with a canary in the slack
// (memory_guard.h), so a kernel's access outside every allocation is caught
// too: at once when it reaches a guard page, after the launch (or at a
// synchronisation or the free) when it stored into the slack.

#include <cstddef>
#include <string>

#include "cuda_runtime_api.h"
#include "state.h"

namespace korvane::sim {

enum class MemoryKind { Device, PinnedHost };

// How much of an allocation's slack a check for stray stores reads: the 256
// bytes on either side of it, where an index off by a few elements lands (a
// few cache lines per allocation, cheap enough for every launch), or all of it.
enum class SlackCheck { Near, Whole };

// Every byte of a fresh device or pinned allocation, re-allocations of a
// freed address included.
inline constexpr unsigned char kPoisonByte = 0xA5;

// Allocates `bytes` (0 gives null and success), filled with kPoisonByte.
// Device memory counts against the device's total (its `bytes`, not the
// guarded mapping) and is 256-byte aligned; pinned host memory is 4096-byte aligned.
cudaError_t allocate(MemoryKind kind, DeviceState* device, std::size_t bytes, void** pointer);
// Frees an allocation of `kind` that starts at `pointer` (null is fine). A
// store found anywhere in its slack is reported on stderr and the memory is freed with
// cudaErrorIllegalAddress.
cudaError_t release(MemoryKind kind, void* pointer);
// Looks for stores into the slack of the device allocations of `device` (every
// device when null) and of every pinned allocation, and refills it: the text
// of the first found, or "". Run after a launch, it blames that launch for
// what kernels running on other host threads at the same time may have done.
std::string take_stray_writes(const DeviceState* device, SlackCheck extent);
// The same over every allocation for a synchronising call: a store found is
// reported on stderr, naming `call`, and gives cudaErrorIllegalAddress.
cudaError_t check_stray_writes(const char* call, SlackCheck extent);
// True when [pointer, pointer + bytes) lies inside one live allocation.
bool inside_allocation(const void* pointer, std::size_t bytes);

// The checks of copy, without copying.
cudaError_t check_copy(void* destination, const void* source, std::size_t bytes, cudaMemcpyKind kind);
// cudaMemcpy semantics: checks the kind and the device-side ranges, then copies.
cudaError_t copy(void* destination, const void* source, std::size_t bytes, cudaMemcpyKind kind);
// cudaMemset semantics on device or pinned host memory.
cudaError_t set(void* destination, int value, std::size_t bytes);

}  // namespace korvane::sim
