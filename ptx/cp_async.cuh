#pragma once

// cp.async (compute capability 8.0+): a thread's asynchronous copy of Bytes
// (4, 8 or 16) from global to shared memory, both addresses aligned to Bytes.
// The copy joins the thread's open group; cp_async_commit_group() closes the
// group, and cp_async_wait_group<N>() returns once every committed group but
// the newest N has landed (cp_async_wait_all() commits and waits for all).
// Until then the destination may still hold its old bytes: the CPU device
// keeps them there until the wait, so a read that skips the wait shows.
//
//   cp_async<Bytes, Cache>(dst, src)                whole copy
//   cp_async_zfill<Bytes, Cache>(dst, src, n)       reads n bytes (0..Bytes), zero-fills the rest
//
// Cache::All is .ca (cached at all levels), Cache::Global .cg (L2 only, 16 bytes).
// Below compute capability 8.0 no copy can be pending, so the commit and the
// waits are no-ops there (a kernel shared with 7.5 may call them).

#include <cstdint>

#include "ptx/instruction.cuh"

#if defined(KORVANE_CPU_DEVICE)
#include "korvane_sim/device_runtime.h"
#endif

namespace korvane::ptx {

enum class Cache { All, Global };

template <int Bytes, Cache C>
inline constexpr bool kValidCpAsync = (Bytes == 4 || Bytes == 8 || Bytes == 16) && (C == Cache::All || Bytes == 16);

template <int Bytes, Cache C = Cache::All>
KV_PTX void cp_async(void* shared_dst, const void* global_src) {
  static_assert(kValidCpAsync<Bytes, C>, "cp.async copies 4, 8 or 16 bytes (.cg: 16)");
#if KV_PTX_ON_GPU(800)
  const auto dst = static_cast<uint32_t>(__cvta_generic_to_shared(shared_dst));
  if constexpr (C == Cache::Global) {
    asm volatile("cp.async.cg.shared.global.L2::128B [%0], [%1], %2;\n" ::"r"(dst), "l"(global_src), "n"(Bytes));
  } else {
    asm volatile("cp.async.ca.shared.global.L2::128B [%0], [%1], %2;\n" ::"r"(dst), "l"(global_src), "n"(Bytes));
  }
#elif defined(__CUDA_ARCH__)
  __trap();
#elif defined(KORVANE_CPU_DEVICE)
  sim::async_copy(shared_dst, global_src, Bytes, Bytes);
#endif
}

template <int Bytes, Cache C = Cache::All>
KV_PTX void cp_async_zfill(void* shared_dst, const void* global_src, int source_bytes) {
  static_assert(kValidCpAsync<Bytes, C>, "cp.async copies 4, 8 or 16 bytes (.cg: 16)");
#if KV_PTX_ON_GPU(800)
  const auto dst = static_cast<uint32_t>(__cvta_generic_to_shared(shared_dst));
  if constexpr (C == Cache::Global) {
    asm volatile("cp.async.cg.shared.global.L2::128B [%0], [%1], %2, %3;\n" ::"r"(dst), "l"(global_src), "n"(Bytes),
                 "r"(source_bytes));
  } else {
    asm volatile("cp.async.ca.shared.global.L2::128B [%0], [%1], %2, %3;\n" ::"r"(dst), "l"(global_src), "n"(Bytes),
                 "r"(source_bytes));
  }
#elif defined(__CUDA_ARCH__)
  __trap();
#elif defined(KORVANE_CPU_DEVICE)
  sim::async_copy(shared_dst, global_src, Bytes, source_bytes);
#endif
}

KV_PTX void cp_async_commit_group() {
#if KV_PTX_ON_GPU(800)
  asm volatile("cp.async.commit_group;\n" ::);
#elif defined(KORVANE_CPU_DEVICE)
  sim::async_copy_commit();
#endif
}

template <int N>
KV_PTX void cp_async_wait_group() {
  static_assert(N >= 0, "cp.async.wait_group takes a group count");
#if KV_PTX_ON_GPU(800)
  asm volatile("cp.async.wait_group %0;\n" ::"n"(N));
#elif defined(KORVANE_CPU_DEVICE)
  sim::async_copy_wait(N);
#endif
}

KV_PTX void cp_async_wait_all() {
#if KV_PTX_ON_GPU(800)
  asm volatile("cp.async.wait_all;\n" ::);
#elif defined(KORVANE_CPU_DEVICE)
  sim::async_copy_commit();
  sim::async_copy_wait(0);
#endif
}

}  // namespace korvane::ptx
