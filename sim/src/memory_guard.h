#pragma once
// Guarded mappings behind every device and pinned host allocation, so that an
// access outside every allocation is caught, as a GPU's memory checker
// catches it, at no cost per access.
//
// Each allocation has a mapping of its own: a guard page (no access), the
// usable pages, a guard page. The allocation ends as close to the upper guard
// as its alignment allows (start = guard - round_up(bytes, alignment)); the
// slack between the first usable byte and the start, and between the end and
// the guard, holds kCanaryByte. An access that reaches a guard page faults:
// the fault handler reports it (the kernel, block and thread running on the
// faulting host thread, and where the address lies relative to the
// allocation) and aborts. A store into the slack is found later, by
// take_stray_write (near the allocation after a launch and at a stream's
// synchronisation, all of the slack at device synchronisation and at free).
// Static shared variables have a canary around them too (shared_variables.h),
// and a block's dynamic shared memory has guard pages of its own
// (dynamic_shared_area.h), which the same handler watches.

#include <cstddef>
#include <string>

#include "memory.h"

namespace korvane::sim {

class DynamicSharedArea;

// Every slack byte of a fresh allocation; distinct from kPoisonByte.
inline constexpr unsigned char kCanaryByte = 0x3C;

struct GuardedBlock {
  unsigned char* mapping = nullptr;  // the lower guard page's first byte
  std::size_t mapping_bytes = 0;     // guards included
  unsigned char* start = nullptr;    // what the allocation hands out
  std::size_t bytes = 0;
  MemoryKind kind = MemoryKind::Device;
  int slot = -1;  // in the fault handler's table; -1 when it was full
};

// Maps `bytes` (> 0) at `alignment` (a power of two, at most the page size)
// between two guard pages: the allocation's bytes hold kPoisonByte, the slack
// kCanaryByte. Installs the fault handler on first use. False when the
// mapping fails.
bool map_guarded(MemoryKind kind, std::size_t bytes, std::size_t alignment, GuardedBlock& out);
// Unmaps a block of map_guarded; the fault handler forgets its guards first.
void unmap_guarded(const GuardedBlock& block);
// Watches the two guard pages of the mapping [mapping, mapping +
// mapping_bytes) of `area`: a fault on them goes to on_dynamic_shared_fault.
// Returns the slot to forget, -1 when the handler's table is full (the pages
// still fault, unnamed).
int watch_guard_pages(unsigned char* mapping, std::size_t mapping_bytes, const DynamicSharedArea* area);
void forget_guard_pages(int slot);

// Finds a slack byte (within `extent`) that no longer holds the canary: true
// with its offset from the allocation's start (negative before it), the whole
// slack then refilled so that each stray store is reported once.
bool take_stray_write(const GuardedBlock& block, SlackCheck extent, std::ptrdiff_t& offset);
// "a store outside every allocation changed the byte at offset -4 of the
// device allocation at 0x... of 1024 bytes (before its start)"
std::string stray_write_text(const GuardedBlock& block, std::ptrdiff_t offset);

// The first byte of [p, end) that no longer holds kCanaryByte, or end.
const unsigned char* first_changed_canary(const unsigned char* p, const unsigned char* end);

}  // namespace korvane::sim
