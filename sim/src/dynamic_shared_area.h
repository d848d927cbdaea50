#pragma once
// A block's dynamic shared memory: exactly the bytes its launch asks for, in
// a mapping between two guard pages (no access) that each block runner keeps
// and maps anew only when a launch needs another number of pages.
//
// Where the bytes lie in the mapping turns with the block's linear index in
// the grid, so that every launch of three blocks or more meets each check:
//   Aligned (index mod 3 = 0): the base is aligned as the kernel declares
//     (A, 16 bytes at least) and never to 2A, so a kernel that assumes more
//     than it declares fails; the end lies as close to the upper guard page
//     as that allows, 0 to 2A - 1 bytes before it (0 when the size is an odd
//     multiple of A);
//   EndAtGuard (1): the base is guard - round_up(bytes, A), so the end lies
//     against the upper guard page (bytes mod A short of it when the size is
//     not a multiple of A), the base aligned to A or more;
//   StartAtGuard (2): the base lies against the lower guard page (aligned to
//     the page).
// With 0 bytes the base is the upper guard page itself in every block.
// The rest of the mapping holds kCanaryByte (memory_guard.h), written before
// a block begins and read when it ends. A load or store that reaches a guard
// page faults: the fault handler stops the faulting thread and its launch
// fails with cudaErrorIllegalAddress, naming the kernel, the block, the
// thread and the offset (BlockRunner::stop_at_shared_fault). A store into the
// slack is found when the block ends; a load there is not.

#include <cstddef>
#include <cstdint>

namespace korvane::sim {

class DynamicSharedArea {
 public:
  enum class Placement : std::uint8_t { Aligned, EndAtGuard, StartAtGuard };
  // The largest alignment a declaration may ask for is half of this.
  static constexpr std::size_t kAlignmentLimit = 2048;

  DynamicSharedArea() = default;
  ~DynamicSharedArea();
  DynamicSharedArea(const DynamicSharedArea&) = delete;
  DynamicSharedArea& operator=(const DynamicSharedArea&) = delete;

  // Sets up the area of a block: `bytes` placed as `placement` at the
  // alignment of 16, the slack filled with the canary. Throws std::bad_alloc
  // when the mapping fails.
  void prepare(std::size_t bytes, Placement placement);
  // The alignment the kernel's declaration asks for (a power of two below
  // kAlignmentLimit); moves the base accordingly.
  void align(std::size_t alignment);
  unsigned char* base() const { return base_; }
  std::size_t bytes() const { return bytes_; }
  std::size_t alignment() const { return alignment_; }
  // Finds a slack byte that no longer holds the canary: true with its offset
  // from the base (negative before it), the slack then refilled so that each
  // stray store is reported once.
  bool take_stray_write(std::ptrdiff_t& offset);

 private:
  void place();
  void unmap();

  unsigned char* mapping_ = nullptr;  // the lower guard page
  std::size_t mapping_bytes_ = 0;     // both guard pages included
  unsigned char* lower_ = nullptr;    // the first usable byte
  unsigned char* guard_ = nullptr;    // the upper guard page
  int slot_ = -1;                     // in the fault handler's table (memory_guard.h)
  unsigned char* base_ = nullptr;
  std::size_t bytes_ = 0;
  std::size_t alignment_ = 16;
  Placement placement_ = Placement::Aligned;
};

// Called by the fault handler, on the faulting host thread, for a fault on a
// guard page of `area`: when a kernel thread faulted, points the interrupted
// context (a ucontext_t) at BlockRunner::stop_at_shared_fault, which ends the
// launch once the handler returns; otherwise writes one line and aborts.
void on_dynamic_shared_fault(const DynamicSharedArea& area, std::uintptr_t address, bool store, void* context);

}  // namespace korvane::sim
