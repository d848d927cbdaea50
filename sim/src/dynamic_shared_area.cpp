#include "dynamic_shared_area.h"

#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "asan.h"
#include "block_runner.h"
#include "memory_guard.h"

namespace korvane::sim {
namespace {

std::size_t page_bytes() {
  static const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return page;
}

// Usable pages for `bytes`: room for the base to move by up to
// kAlignmentLimit - 1 below the end of the bytes.
std::size_t usable_bytes(std::size_t bytes) {
  const std::size_t page = page_bytes();
  return (bytes + DynamicSharedArea::kAlignmentLimit + page - 1) / page * page;
}

// Where the fault handler resumes a kernel thread that faulted: a frame on
// the thread's own stack that never returns (its return address is 0).
[[noreturn]] void stop_faulting_thread() { BlockRunner::active()->stop_at_shared_fault(); }

void write_line(const char* text) { (void)!write(STDERR_FILENO, text, std::strlen(text)); }

}  // namespace

DynamicSharedArea::~DynamicSharedArea() { unmap(); }

void DynamicSharedArea::unmap() {
  if (mapping_ == nullptr) return;
  forget_guard_pages(slot_);
#if defined(KV_SIM_ASAN)
  __asan_unpoison_memory_region(lower_, static_cast<std::size_t>(guard_ - lower_));
#endif
  munmap(mapping_, mapping_bytes_);
  mapping_ = nullptr;
  slot_ = -1;
}

void DynamicSharedArea::prepare(std::size_t bytes, Placement placement) {
  const std::size_t page = page_bytes();
  const std::size_t usable = usable_bytes(bytes);
  if (mapping_ == nullptr || static_cast<std::size_t>(guard_ - lower_) != usable) {
    unmap();
    const std::size_t total = usable + 2 * page;
    void* mapping = mmap(nullptr, total, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) throw std::bad_alloc();
    auto* first = static_cast<unsigned char*>(mapping);
    if (mprotect(first + page, usable, PROT_READ | PROT_WRITE) != 0) {
      munmap(mapping, total);
      throw std::bad_alloc();
    }
#if defined(KV_SIM_ASAN)
    __asan_unpoison_memory_region(first + page, usable);
#endif
    mapping_ = first;
    mapping_bytes_ = total;
    lower_ = first + page;
    guard_ = lower_ + usable;
    slot_ = watch_guard_pages(mapping_, mapping_bytes_, this);
  }
  bytes_ = bytes;
  placement_ = placement;
  alignment_ = 16;
  place();
  // Every byte that is slack for some alignment the kernel may still declare
  // (the base moves by less than kAlignmentLimit below the end); the previous
  // block's bytes stay elsewhere, as a GPU leaves them.
  if (placement == Placement::StartAtGuard) {
    std::memset(lower_ + bytes, kCanaryByte, usable - bytes);
  } else {
    std::memset(lower_, kCanaryByte, usable - bytes);
    unsigned char* tail = std::max(lower_, guard_ - kAlignmentLimit);
    std::memset(tail, kCanaryByte, static_cast<std::size_t>(guard_ - tail));
  }
}

void DynamicSharedArea::align(std::size_t alignment) {
  if (alignment <= alignment_ || alignment >= kAlignmentLimit) return;
  alignment_ = alignment;
  place();
}

void DynamicSharedArea::place() {
  if (bytes_ == 0) {
    base_ = guard_;  // any access faults
    return;
  }
  const auto end = reinterpret_cast<std::uintptr_t>(guard_);
  const std::uintptr_t a = alignment_;
  std::uintptr_t base = 0;
  switch (placement_) {
    case Placement::Aligned:
      // The highest base at or below guard - bytes that is an odd multiple of a.
      base = ((end - bytes_ - a) & ~(2 * a - 1)) + a;
      break;
    case Placement::EndAtGuard:
      base = end - (bytes_ + a - 1) / a * a;
      break;
    case Placement::StartAtGuard:
      base = reinterpret_cast<std::uintptr_t>(lower_);
      break;
  }
  base_ = reinterpret_cast<unsigned char*>(base);
}

bool DynamicSharedArea::take_stray_write(std::ptrdiff_t& offset) {
  if (mapping_ == nullptr) return false;
  unsigned char* end = std::min(base_ + bytes_, guard_);
  const unsigned char* changed = first_changed_canary(lower_, base_);
  if (changed == base_) {
    changed = first_changed_canary(end, guard_);
    if (changed == guard_) return false;
  }
  offset = changed - base_;
  std::memset(lower_, kCanaryByte, static_cast<std::size_t>(base_ - lower_));
  std::memset(end, kCanaryByte, static_cast<std::size_t>(guard_ - end));
  return true;
}

void on_dynamic_shared_fault(const DynamicSharedArea& area, std::uintptr_t address, bool store, void* context) {
  BlockRunner* runner = BlockRunner::active();
  if (runner == nullptr || runner->running_thread() < 0) {
    write_line(store ? "korvane sim: host code: a store outside a block's dynamic shared memory\n"
                     : "korvane sim: host code: a load outside a block's dynamic shared memory\n");
    std::abort();
  }
  runner->note_shared_fault(area, address, store);
  // Resume the thread in stop_faulting_thread, as if the faulting
  // instruction had called it: below the red zone, 16-byte aligned before the
  // return address a call pushes.
  greg_t* registers = static_cast<ucontext_t*>(context)->uc_mcontext.gregs;
  auto sp = static_cast<std::uintptr_t>(registers[REG_RSP]);
  sp = ((sp - 256) & ~std::uintptr_t{15}) - 8;
  *reinterpret_cast<std::uint64_t*>(sp) = 0;
  registers[REG_RSP] = static_cast<greg_t>(sp);
  registers[REG_RIP] = reinterpret_cast<greg_t>(&stop_faulting_thread);
}

}  // namespace korvane::sim
