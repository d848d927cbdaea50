#include "fiber.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <new>

#include "asan.h"

#if defined(__x86_64__)

// korvane_sim_switch(from, to): push the callee-saved registers and the
// MXCSR / x87 control words, store rsp into *from, load rsp from *to, pop.
// korvane_sim_fiber_start: first frame of a new fiber; r12 holds the
// argument and r13 the entry, placed there by make_fiber.
asm(R"(
    .text
    .p2align 4
    .globl korvane_sim_switch
    .hidden korvane_sim_switch
    .type korvane_sim_switch,@function
korvane_sim_switch:
    pushq %rbp
    pushq %rbx
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    subq $8, %rsp
    stmxcsr (%rsp)
    fnstcw 4(%rsp)
    movq %rsp, (%rdi)
    movq (%rsi), %rsp
    ldmxcsr (%rsp)
    fldcw 4(%rsp)
    addq $8, %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbx
    popq %rbp
    ret
    .size korvane_sim_switch,.-korvane_sim_switch

    .p2align 4
    .globl korvane_sim_fiber_start
    .hidden korvane_sim_fiber_start
    .type korvane_sim_fiber_start,@function
korvane_sim_fiber_start:
    .cfi_startproc
    .cfi_undefined rip
    movq %r12, %rdi
    callq *%r13
    ud2
    .cfi_endproc
    .size korvane_sim_fiber_start,.-korvane_sim_fiber_start
)");

extern "C" void korvane_sim_switch(korvane::sim::FiberContext* from, korvane::sim::FiberContext* to);
extern "C" void korvane_sim_fiber_start();

namespace korvane::sim {

// AddressSanitizer keeps its own record of the stack each thread runs on; every
// switch announces the stack it goes to and, back on a stack, confirms it.
void switch_fiber(FiberContext& from, FiberContext& to, bool from_ends) {
#if defined(KV_SIM_ASAN)
  void* fake_stack = nullptr;
  __sanitizer_start_switch_fiber(from_ends ? nullptr : &fake_stack, to.stack_bottom, to.stack_size);
  korvane_sim_switch(&from, &to);
  __sanitizer_finish_switch_fiber(fake_stack, nullptr, nullptr);
#else
  (void)from_ends;
  korvane_sim_switch(&from, &to);
#endif
}

void fiber_started(FiberContext& starter) {
#if defined(KV_SIM_ASAN)
  __sanitizer_finish_switch_fiber(nullptr, &starter.stack_bottom, &starter.stack_size);
#else
  (void)starter;
#endif
}

void make_fiber(FiberContext& context, void* base, std::size_t size, void (*entry)(void*), void* argument) {
  context.stack_bottom = base;
  context.stack_size = size;
#if defined(KV_SIM_ASAN)
  // A stack comes back from fibers that ended or were abandoned mid-frame
  // (a failed block): the shadow of their frames must not outlive them.
  __asan_unpoison_memory_region(base, size);
#endif
  auto top = (reinterpret_cast<std::uintptr_t>(base) + size) & ~std::uintptr_t{15};
  // Frame popped by korvane_sim_switch: control words, r15, r14, r13, r12,
  // rbx, rbp, return address; 16-byte aligned so the entry call is too.
  auto* frame = reinterpret_cast<std::uint64_t*>(top - 80);
  frame[0] = 0x1f80u | (std::uint64_t{0x037f} << 32);  // default MXCSR, x87 control word
  frame[1] = 0;                                          // r15
  frame[2] = 0;                                          // r14
  frame[3] = reinterpret_cast<std::uint64_t>(entry);     // r13
  frame[4] = reinterpret_cast<std::uint64_t>(argument);  // r12
  frame[5] = 0;                                          // rbx
  frame[6] = 0;                                          // rbp
  frame[7] = reinterpret_cast<std::uint64_t>(&korvane_sim_fiber_start);
  frame[8] = 0;
  frame[9] = 0;
  context.stack_pointer = frame;
}

}  // namespace korvane::sim

#else
#error "the CPU device switches fibers with x86-64 code; port korvane_sim_switch to this architecture"
#endif

namespace korvane::sim {

FiberStack::FiberStack(std::size_t size) {
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  size_ = (size + page - 1) / page * page;
  mapping_ = mmap(nullptr, size_ + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (mapping_ == MAP_FAILED) throw std::bad_alloc();
  mprotect(mapping_, page, PROT_NONE);
  base_ = static_cast<char*>(mapping_) + page;
}

FiberStack::~FiberStack() {
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
#if defined(KV_SIM_ASAN)
  // Frames of fibers that ended or were abandoned keep their marks in the
  // sanitizer's shadow: cleared here, the next mapping at these addresses
  // (a device allocation) starts addressable.
  __asan_unpoison_memory_region(base_, size_);
#endif
  munmap(mapping_, size_ + page);
}

}  // namespace korvane::sim
