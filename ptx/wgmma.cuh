#pragma once

// Warpgroup MMA (wgmma, compute capability 9.0, sm_90a). The 128 threads of a
// warpgroup (warps 4g .. 4g + 3) issue every instruction together:
//
//   warpgroup_arrive()           wgmma.fence: before the first wgmma that reads
//                                registers or shared memory written since
//   wgmma_m64k32<N, A, B>(desc_a, desc_b, d, scale_d)   wgmma.mma_async m64nNk32:
//                                d (N/2 int32 per thread) = A x B (+ d when scale_d);
//                                A is 64 x 32 and B is N x 32 bytes, both K-major
//                                in shared memory through matrix descriptors
//   warpgroup_commit_batch()     wgmma.commit_group: the uncommitted wgmmas form a group
//   warpgroup_wait<N>()          wgmma.wait_group N: all but the newest N groups are done
//   setmaxnreg_inc<R>(), setmaxnreg_dec<R>()   register budget: a warpgroup takes registers
//                                from the block's pool or gives them back
//
// An mma_async completes at the wait that retires its group: its shared
// memory must not change and its accumulators must not be read before. The
// accumulator of thread t (warp w, lane l) register j holds row
// l / 4 + 16 w + 8 ((j >> 1) & 1), column 2 (l % 4) + (j & 1) + 8 (j >> 2).
// Kernels built on CuTe use the GMMA atoms of cute_atoms_sm90.cuh, whose
// layouts and descriptors are CuTe's (make_tiled_mma, partition_fragment_A).

#include <cstdint>
#include <type_traits>
#include <utility>

#include "ptx/instruction.cuh"

#include <cute/arch/mma_sm90_gmma.hpp>

#if defined(KORVANE_CPU_DEVICE)
#include "korvane_sim/warpgroup.h"
#elif defined(__CUDACC__)
#include <cutlass/arch/reg_reconfig.h>
#endif

namespace korvane::ptx {

// wgmma exists on sm_90a only (CuTe turns its GMMA on for that target).
#if defined(__CUDA_ARCH__) && defined(CUTE_ARCH_MMA_SM90A_ENABLED)
#define KV_PTX_WGMMA 1
#endif

KV_PTX void warpgroup_arrive() {
#if defined(KV_PTX_WGMMA)
  cute::warpgroup_arrive();
#elif defined(__CUDA_ARCH__)
  __trap();
#elif defined(KORVANE_CPU_DEVICE)
  sim::wgmma_fence();
#endif
}

KV_PTX void warpgroup_commit_batch() {
#if defined(KV_PTX_WGMMA)
  cute::warpgroup_commit_batch();
#elif defined(__CUDA_ARCH__)
  __trap();
#elif defined(KORVANE_CPU_DEVICE)
  sim::wgmma_commit_group();
#endif
}

template <int N>
KV_PTX void warpgroup_wait() {
  static_assert(N >= 0 && N <= 7, "wgmma.wait_group takes 0 .. 7");
#if defined(KV_PTX_WGMMA)
  cute::warpgroup_wait<N>();
#elif defined(__CUDA_ARCH__)
  __trap();
#elif defined(KORVANE_CPU_DEVICE)
  sim::wgmma_wait_group(N);
#endif
}

template <uint32_t Registers>
KV_PTX void setmaxnreg_inc() {
  static_assert(Registers >= 24 && Registers <= 256 && Registers % 8 == 0, "setmaxnreg takes 24 .. 256, a multiple of 8");
#if defined(KV_PTX_WGMMA)
  cutlass::arch::warpgroup_reg_alloc<Registers>();
#elif defined(KORVANE_CPU_DEVICE)
  sim::setmaxnreg(true, Registers);
#endif
}

template <uint32_t Registers>
KV_PTX void setmaxnreg_dec() {
  static_assert(Registers >= 24 && Registers <= 256 && Registers % 8 == 0, "setmaxnreg takes 24 .. 256, a multiple of 8");
#if defined(KV_PTX_WGMMA)
  cutlass::arch::warpgroup_reg_dealloc<Registers>();
#elif defined(KORVANE_CPU_DEVICE)
  sim::setmaxnreg(false, Registers);
#endif
}

template <class T>
inline constexpr bool kIsWgmmaByte = std::is_same_v<T, int8_t> || std::is_same_v<T, uint8_t>;

namespace detail {

// CuTe's operation of each form: the instruction under nvcc, the layouts
// (MMA_Traits) everywhere. AR: A in registers.
template <int N, class A, class B, bool AR>
struct CuteGmma;

#define KV_PTX_CUTE_GMMA(N, A, B, NAME)                                   \
  template <>                                                             \
  struct CuteGmma<N, A, B, false> {                                       \
    using type = cute::SM90::GMMA::MMA_64x##N##x32_S32##NAME##_SS_TN;     \
  };                                                                      \
  template <>                                                             \
  struct CuteGmma<N, A, B, true> {                                        \
    using type = cute::SM90::GMMA::MMA_64x##N##x32_S32##NAME##_RS_TN;     \
  };
#define KV_PTX_CUTE_GMMA_N(N)                       \
  KV_PTX_CUTE_GMMA(N, int8_t, int8_t, S8S8)         \
  KV_PTX_CUTE_GMMA(N, int8_t, uint8_t, S8U8)        \
  KV_PTX_CUTE_GMMA(N, uint8_t, int8_t, U8S8)        \
  KV_PTX_CUTE_GMMA(N, uint8_t, uint8_t, U8U8)
KV_PTX_CUTE_GMMA_N(8)
KV_PTX_CUTE_GMMA_N(16)
KV_PTX_CUTE_GMMA_N(32)
KV_PTX_CUTE_GMMA_N(64)
KV_PTX_CUTE_GMMA_N(96)
KV_PTX_CUTE_GMMA_N(128)
KV_PTX_CUTE_GMMA_N(192)
KV_PTX_CUTE_GMMA_N(256)
#undef KV_PTX_CUTE_GMMA_N
#undef KV_PTX_CUTE_GMMA

#if defined(KORVANE_CPU_DEVICE)
template <int N, class A, class B>
inline void emulate_wgmma(uint64_t desc_a, const uint32_t* a_registers, uint64_t desc_b, uint32_t* const* d,
                          bool scale_d) {
  const sim::WgmmaForm form{static_cast<unsigned>(N), std::is_signed_v<A>, std::is_signed_v<B>, a_registers != nullptr};
  sim::wgmma_mma_async(form, desc_a, a_registers, desc_b, d, scale_d);
}
#else
template <class Op, std::size_t... I>
KV_PTX void cute_wgmma_ss(uint64_t desc_a, uint64_t desc_b, uint32_t* d, bool scale_d, std::index_sequence<I...>) {
  Op::fma(desc_a, desc_b, d[I]..., scale_d ? cute::SM90::GMMA::ScaleOut::One : cute::SM90::GMMA::ScaleOut::Zero);
}
template <class Op, std::size_t... I>
KV_PTX void cute_wgmma_rs(const uint32_t* a, uint64_t desc_b, uint32_t* d, bool scale_d, std::index_sequence<I...>) {
  Op::fma(a[0], a[1], a[2], a[3], desc_b, d[I]...,
          scale_d ? cute::SM90::GMMA::ScaleOut::One : cute::SM90::GMMA::ScaleOut::Zero);
}
#endif

}  // namespace detail

// wgmma.mma_async m64nNk32 with A and B in shared memory (N: 8, 16, 32, 64,
// 96, 128, 192, 256; A and B int8_t or uint8_t).
template <int N, class A = int8_t, class B = int8_t>
KV_PTX void wgmma_m64k32(uint64_t desc_a, uint64_t desc_b, uint32_t (&d)[N / 2], bool scale_d) {
  static_assert(kIsWgmmaByte<A> && kIsWgmmaByte<B>, "wgmma multiplies int8_t or uint8_t here");
#if defined(KV_PTX_WGMMA)
  using Op = typename detail::CuteGmma<N, A, B, false>::type;
  detail::cute_wgmma_ss<Op>(desc_a, desc_b, d, scale_d, std::make_index_sequence<N / 2>{});
#elif defined(__CUDA_ARCH__)
  __trap();
#elif defined(KORVANE_CPU_DEVICE)
  uint32_t* registers[N / 2];
  for (int i = 0; i < N / 2; ++i) registers[i] = &d[i];
  detail::emulate_wgmma<N, A, B>(desc_a, nullptr, desc_b, registers, scale_d);
#endif
}

// The same with A from registers: a[4] is the thread's fragment (byte b of
// register j: row l / 4 + 16 w + 8 (j & 1), k 4 (l % 4) + b + 16 (j >> 1)).
template <int N, class A = int8_t, class B = int8_t>
KV_PTX void wgmma_m64k32_rs(const uint32_t (&a)[4], uint64_t desc_b, uint32_t (&d)[N / 2], bool scale_d) {
  static_assert(kIsWgmmaByte<A> && kIsWgmmaByte<B>, "wgmma multiplies int8_t or uint8_t here");
#if defined(KV_PTX_WGMMA)
  using Op = typename detail::CuteGmma<N, A, B, true>::type;
  detail::cute_wgmma_rs<Op>(a, desc_b, d, scale_d, std::make_index_sequence<N / 2>{});
#elif defined(__CUDA_ARCH__)
  __trap();
#elif defined(KORVANE_CPU_DEVICE)
  uint32_t* registers[N / 2];
  for (int i = 0; i < N / 2; ++i) registers[i] = &d[i];
  detail::emulate_wgmma<N, A, B>(0, a, desc_b, registers, scale_d);
#endif
}

}  // namespace korvane::ptx
