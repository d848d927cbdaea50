#include "memory_guard.h"

#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "asan.h"
#include "block_runner.h"
#include "dynamic_shared_area.h"


namespace korvane::sim {
namespace {

// ---- the fault handler's table of guarded mappings ---------------------------
// Read by the handler without a lock (the faulting thread may hold any lock):
// a slot is published by storing its mapping last and retired by clearing it
// first. A slot read while it is being reused gives at worst a wrong report of
// a fault that raced with the free of its own memory.
struct GuardSlot {
  std::atomic<std::uintptr_t> mapping{0};  // 0: free
  std::atomic<std::size_t> mapping_bytes{0};
  std::atomic<std::uintptr_t> start{0};
  std::atomic<std::size_t> bytes{0};
  std::atomic<bool> device{false};
  std::atomic<const DynamicSharedArea*> area{nullptr};  // set for a block's dynamic shared memory
};

constexpr int kGuardSlots = 1 << 16;  // live allocations the handler can name
GuardSlot g_slots[kGuardSlots];
std::atomic<int> g_slots_used{0};  // slots [0, g_slots_used) have been used
std::size_t g_page = 4096;         // set before the handler is installed
struct sigaction g_previous;       // the handler ours replaced

struct SlotList {
  std::mutex mutex;
  std::vector<int> free;
};

SlotList& slot_list() {
  static SlotList* list = new SlotList;  // never destroyed: allocations outlive static destruction
  return *list;
}

int reserve_slot() {
  SlotList& list = slot_list();
  int slot = -1;
  {
    std::lock_guard<std::mutex> lock(list.mutex);
    if (!list.free.empty()) {
      slot = list.free.back();
      list.free.pop_back();
    } else if (g_slots_used.load(std::memory_order_relaxed) < kGuardSlots) {
      slot = g_slots_used.load(std::memory_order_relaxed);
      g_slots_used.store(slot + 1, std::memory_order_release);
    }
  }
  return slot;
}

int take_slot(const GuardedBlock& b) {
  const int slot = reserve_slot();
  if (slot < 0) return -1;  // still guarded, only not named when it faults
  GuardSlot& s = g_slots[slot];
  s.area.store(nullptr, std::memory_order_relaxed);
  s.mapping_bytes.store(b.mapping_bytes, std::memory_order_relaxed);
  s.start.store(reinterpret_cast<std::uintptr_t>(b.start), std::memory_order_relaxed);
  s.bytes.store(b.bytes, std::memory_order_relaxed);
  s.device.store(b.kind == MemoryKind::Device, std::memory_order_relaxed);
  s.mapping.store(reinterpret_cast<std::uintptr_t>(b.mapping), std::memory_order_release);
  return slot;
}

void give_slot(int slot) {
  if (slot < 0) return;
  g_slots[slot].mapping.store(0, std::memory_order_release);
  SlotList& list = slot_list();
  std::lock_guard<std::mutex> lock(list.mutex);
  list.free.push_back(slot);
}

// ---- messages, formatted without allocating (the fault handler uses them) ----
class Text {
 public:
  void add(const char* s) {
    while (*s != '\0' && size_ < sizeof buffer_) buffer_[size_++] = *s++;
  }
  void add_decimal(long long value) {
    if (value < 0) add("-");
    const auto magnitude = static_cast<unsigned long long>(value);
    unsigned long long v = value < 0 ? 0ull - magnitude : magnitude;
    char digits[24];
    int n = 0;
    do {
      digits[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    while (n > 0 && size_ < sizeof buffer_) buffer_[size_++] = digits[--n];
  }
  void add_hex(std::uintptr_t value) {
    char digits[20];
    int n = 0;
    do {
      digits[n++] = "0123456789abcdef"[value % 16];
      value /= 16;
    } while (value != 0);
    add("0x");
    while (n > 0 && size_ < sizeof buffer_) buffer_[size_++] = digits[--n];
  }
  const char* data() const { return buffer_; }
  std::size_t size() const { return size_; }

 private:
  char buffer_[1024];
  std::size_t size_ = 0;
};

// "offset 1024 of the device allocation at 0x... of 1024 bytes (past its end)"
void add_place(Text& text, bool device, std::uintptr_t start, std::size_t bytes, std::ptrdiff_t offset) {
  text.add("offset ");
  text.add_decimal(offset);
  text.add(device ? " of the device allocation at " : " of the pinned host allocation at ");
  text.add_hex(start);
  text.add(" of ");
  text.add_decimal(static_cast<long long>(bytes));
  text.add(offset < 0 ? " bytes (before its start)" : " bytes (past its end)");
}

// ---- the fault handler -------------------------------------------------------
void forward(int signal, siginfo_t* info, void* context) {
  if ((g_previous.sa_flags & SA_SIGINFO) != 0 && g_previous.sa_sigaction != nullptr) {
    g_previous.sa_sigaction(signal, info, context);
    return;
  }
  if (g_previous.sa_handler == SIG_DFL || g_previous.sa_handler == SIG_IGN) {
    // The access faults again on return, with the default action.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signal, &fallback, nullptr);
    return;
  }
  g_previous.sa_handler(signal);
}

void on_fault(int signal, siginfo_t* info, void* context) {
  const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
  const int used = g_slots_used.load(std::memory_order_acquire);
  for (int i = 0; i < used; ++i) {
    const GuardSlot& s = g_slots[i];
    const std::uintptr_t mapping = s.mapping.load(std::memory_order_acquire);
    if (mapping == 0) continue;
    const std::uintptr_t end = mapping + s.mapping_bytes.load(std::memory_order_relaxed);
    const bool lower = address >= mapping && address < mapping + g_page;
    const bool upper = address >= end - g_page && address < end;
    if (!lower && !upper) continue;
    // x86-64 page fault error code: bit 1 set for a write.
    const bool store = (static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_ERR] & 2) != 0;
    if (const DynamicSharedArea* area = s.area.load(std::memory_order_relaxed); area != nullptr) {
      on_dynamic_shared_fault(*area, address, store, context);
      return;
    }
    const std::uintptr_t start = s.start.load(std::memory_order_relaxed);
    Text text;
    text.add("korvane sim: ");
    if (const BlockRunner* runner = BlockRunner::active(); runner != nullptr) {
      text.add(runner->launch().name);
      text.add(" block (");
      text.add_decimal(blockIdx.x);
      text.add(",");
      text.add_decimal(blockIdx.y);
      text.add(",");
      text.add_decimal(blockIdx.z);
      text.add(")");
      if (runner->running_thread() >= 0) {
        text.add(", thread ");
        text.add_decimal(runner->running_thread());
      }
    } else {
      text.add("host code");
    }
    text.add(store ? ": a store at " : ": a load at ");
    text.add_hex(address);
    text.add(" outside every allocation, ");
    add_place(text, s.device.load(std::memory_order_relaxed), start, s.bytes.load(std::memory_order_relaxed),
              static_cast<std::ptrdiff_t>(address - start));
    text.add("\n");
    (void)!write(STDERR_FILENO, text.data(), text.size());
    std::abort();
  }
  forward(signal, info, context);
}

void install_handler() {
  g_page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  struct sigaction action {};
  action.sa_sigaction = &on_fault;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  sigaction(SIGSEGV, &action, &g_previous);
}

// Once per process: a second install would take the handler itself for the one it replaced.
void ensure_handler() {
  static std::once_flag installed;
  std::call_once(installed, install_handler);
}

}  // namespace

const unsigned char* first_changed_canary(const unsigned char* p, const unsigned char* end) {
  constexpr std::uint64_t kWord = 0x0101010101010101ull * kCanaryByte;
  for (; p + 8 <= end; p += 8) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    if (word != kWord) break;
  }
  while (p < end && *p == kCanaryByte) ++p;
  return p;
}

bool map_guarded(MemoryKind kind, std::size_t bytes, std::size_t alignment, GuardedBlock& out) {
  ensure_handler();
  const std::size_t page = g_page;
  if (bytes == 0 || bytes > (std::size_t{1} << 62)) return false;
  const std::size_t span = (bytes + alignment - 1) / alignment * alignment;
  const std::size_t usable = (span + page - 1) / page * page;
  const std::size_t total = usable + 2 * page;
  void* mapping = mmap(nullptr, total, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) return false;
  auto* first = static_cast<unsigned char*>(mapping);
  if (mprotect(first + page, usable, PROT_READ | PROT_WRITE) != 0) {
    munmap(mapping, total);
    return false;
  }
#if defined(KV_SIM_ASAN)
  // The addresses may have held a stack whose frames the sanitizer marked
  // and nobody cleared before unmapping it (a fiber stack): fresh memory is
  // addressable.
  __asan_unpoison_memory_region(first + page, usable);
#endif
  out.mapping = first;
  out.mapping_bytes = total;
  out.start = first + page + usable - span;
  out.bytes = bytes;
  out.kind = kind;
  std::memset(first + page, kCanaryByte, usable - span);
  // A GPU hands out whatever the memory last held: never rely on zeros.
  std::memset(out.start, kPoisonByte, bytes);
  std::memset(out.start + bytes, kCanaryByte, span - bytes);
  out.slot = take_slot(out);
  return true;
}

int watch_guard_pages(unsigned char* mapping, std::size_t mapping_bytes, const DynamicSharedArea* area) {
  ensure_handler();
  const int slot = reserve_slot();
  if (slot < 0) return -1;
  GuardSlot& s = g_slots[slot];
  s.area.store(area, std::memory_order_relaxed);
  s.mapping_bytes.store(mapping_bytes, std::memory_order_relaxed);
  s.mapping.store(reinterpret_cast<std::uintptr_t>(mapping), std::memory_order_release);
  return slot;
}

void forget_guard_pages(int slot) { give_slot(slot); }

void unmap_guarded(const GuardedBlock& block) {
  give_slot(block.slot);
  munmap(block.mapping, block.mapping_bytes);
}

bool take_stray_write(const GuardedBlock& block, SlackCheck extent, std::ptrdiff_t& offset) {
  unsigned char* usable = block.mapping + g_page;
  unsigned char* end = block.start + block.bytes;
  unsigned char* guard = block.mapping + block.mapping_bytes - g_page;
  constexpr std::ptrdiff_t kNear = 256;
  const bool whole = extent == SlackCheck::Whole;
  const unsigned char* before = whole || block.start - usable <= kNear ? usable : block.start - kNear;
  const unsigned char* after = whole || guard - end <= kNear ? guard : end + kNear;
  const unsigned char* changed = first_changed_canary(before, block.start);
  if (changed == block.start) {
    changed = first_changed_canary(end, after);
    if (changed == after) return false;
  }
  offset = changed - block.start;
  std::memset(usable, kCanaryByte, static_cast<std::size_t>(block.start - usable));
  std::memset(end, kCanaryByte, static_cast<std::size_t>(guard - end));
  return true;
}

std::string stray_write_text(const GuardedBlock& block, std::ptrdiff_t offset) {
  Text text;
  text.add("a store outside every allocation changed the byte at ");
  add_place(text, block.kind == MemoryKind::Device, reinterpret_cast<std::uintptr_t>(block.start), block.bytes,
            offset);
  return std::string(text.data(), text.size());
}

}  // namespace korvane::sim
