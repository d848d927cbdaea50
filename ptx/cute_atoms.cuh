#pragma once

// CuTe atoms over the instruction layer. Each operation has the register
// interface of the CuTe operation of the same name and issues its instruction
// through ptx/; its MMA_Traits or Copy_Traits are CuTe's own (inherited), so
// the thread and value layouts are NVIDIA's statement of the hardware. Kernels
// name these in place of CuTe's: ptx::SM80_16x8x32_S32S8S8S32_TN in
// make_tiled_mma, ptx::SM75_U32x4_LDSM_N and ptx::SM80_CP_ASYNC_CACHEGLOBAL<...>
// in Copy_Atom, and ptx::cp_async_fence() / ptx::cp_async_wait<N>() between
// pipeline stages.

#include <cstdint>
#include <cute/atom/copy_traits_sm75.hpp>
#include <cute/atom/copy_traits_sm80.hpp>
#include <cute/atom/mma_traits_sm75.hpp>
#include <cute/atom/mma_traits_sm80.hpp>

#include "ptx/cp_async.cuh"
#include "ptx/ldmatrix.cuh"
#include "ptx/mma_sync.cuh"

namespace korvane::ptx {

// ---- MMA ---------------------------------------------------------------------

struct SM75_8x8x16_S32S8S8S32_TN {
  using DRegisters = uint32_t[2];
  using ARegisters = uint32_t[1];
  using BRegisters = uint32_t[1];
  using CRegisters = uint32_t[2];
  CUTE_HOST_DEVICE static void fma(uint32_t& d0, uint32_t& d1, uint32_t const& a0, uint32_t const& b0,
                                   uint32_t const& c0, uint32_t const& c1) {
    uint32_t d[2];
    mma_m8n8k16<int8_t, int8_t>(d, {a0}, {b0}, {c0, c1});
    d0 = d[0];
    d1 = d[1];
  }
};

template <class A, class B>
struct SM80_16x8x32_TN {
  using DRegisters = uint32_t[4];
  using ARegisters = uint32_t[4];
  using BRegisters = uint32_t[2];
  using CRegisters = uint32_t[4];
  CUTE_HOST_DEVICE static void fma(uint32_t& d0, uint32_t& d1, uint32_t& d2, uint32_t& d3, uint32_t const& a0,
                                   uint32_t const& a1, uint32_t const& a2, uint32_t const& a3, uint32_t const& b0,
                                   uint32_t const& b1, uint32_t const& c0, uint32_t const& c1, uint32_t const& c2,
                                   uint32_t const& c3) {
    uint32_t d[4];
    mma_m16n8k32<A, B>(d, {a0, a1, a2, a3}, {b0, b1}, {c0, c1, c2, c3});
    d0 = d[0];
    d1 = d[1];
    d2 = d[2];
    d3 = d[3];
  }
};
using SM80_16x8x32_S32S8S8S32_TN = SM80_16x8x32_TN<int8_t, int8_t>;
using SM80_16x8x32_S32S8U8S32_TN = SM80_16x8x32_TN<int8_t, uint8_t>;
using SM80_16x8x32_S32U8S8S32_TN = SM80_16x8x32_TN<uint8_t, int8_t>;
using SM80_16x8x32_S32U8U8S32_TN = SM80_16x8x32_TN<uint8_t, uint8_t>;

// ---- shared memory to registers: ldmatrix --------------------------------------

template <int Matrices, bool Transpose>
struct LdsmOp {
  using SRegisters = cute::uint128_t[1];
  using DRegisters = uint32_t[Matrices];
  template <class... Registers>
  CUTE_HOST_DEVICE static void copy(cute::uint128_t const& smem_src, Registers&... dst) {
    static_assert(sizeof...(Registers) == Matrices, "one register per matrix");
    uint32_t d[Matrices];
    ldmatrix<Matrices, Transpose>(&smem_src, d);
    int i = 0;
    ((dst = d[i++]), ...);
  }
};
using SM75_U32x1_LDSM_N = LdsmOp<1, false>;
using SM75_U32x2_LDSM_N = LdsmOp<2, false>;
using SM75_U32x4_LDSM_N = LdsmOp<4, false>;
using SM75_U16x2_LDSM_T = LdsmOp<1, true>;
using SM75_U16x4_LDSM_T = LdsmOp<2, true>;
using SM75_U16x8_LDSM_T = LdsmOp<4, true>;

// ---- global to shared memory: cp.async -------------------------------------------

template <class TS, class TD = TS>
struct SM80_CP_ASYNC_CACHEALWAYS {
  using SRegisters = TS[1];
  using DRegisters = TD[1];
  static_assert(sizeof(TS) == sizeof(TD), "cp.async copies one value");
  CUTE_HOST_DEVICE static void copy(TS const& gmem_src, TD& smem_dst) {
    cp_async<sizeof(TS), Cache::All>(&smem_dst, &gmem_src);
  }
};

template <class TS, class TD = TS>
struct SM80_CP_ASYNC_CACHEGLOBAL {
  using SRegisters = TS[1];
  using DRegisters = TD[1];
  static_assert(sizeof(TS) == sizeof(TD), "cp.async copies one value");
  CUTE_HOST_DEVICE static void copy(TS const& gmem_src, TD& smem_dst) {
    cp_async<sizeof(TS), Cache::Global>(&smem_dst, &gmem_src);
  }
};

// CuTe's names for the group fence and wait; N = 0 waits for everything.
KV_PTX void cp_async_fence() { cp_async_commit_group(); }

template <int N>
KV_PTX void cp_async_wait() {
  if constexpr (N == 0) {
    cp_async_wait_all();
  } else {
    cp_async_wait_group<N>();
  }
}

}  // namespace korvane::ptx

namespace cute {

template <>
struct MMA_Traits<korvane::ptx::SM75_8x8x16_S32S8S8S32_TN> : MMA_Traits<SM75_8x8x16_S32S8S8S32_TN> {};
template <>
struct MMA_Traits<korvane::ptx::SM80_16x8x32_S32S8S8S32_TN> : MMA_Traits<SM80_16x8x32_S32S8S8S32_TN> {};
template <>
struct MMA_Traits<korvane::ptx::SM80_16x8x32_S32S8U8S32_TN> : MMA_Traits<SM80_16x8x32_S32S8U8S32_TN> {};
template <>
struct MMA_Traits<korvane::ptx::SM80_16x8x32_S32U8S8S32_TN> : MMA_Traits<SM80_16x8x32_S32U8S8S32_TN> {};
template <>
struct MMA_Traits<korvane::ptx::SM80_16x8x32_S32U8U8S32_TN> : MMA_Traits<SM80_16x8x32_S32U8U8S32_TN> {};

template <>
struct Copy_Traits<korvane::ptx::SM75_U32x1_LDSM_N> : Copy_Traits<SM75_U32x1_LDSM_N> {};
template <>
struct Copy_Traits<korvane::ptx::SM75_U32x2_LDSM_N> : Copy_Traits<SM75_U32x2_LDSM_N> {};
template <>
struct Copy_Traits<korvane::ptx::SM75_U32x4_LDSM_N> : Copy_Traits<SM75_U32x4_LDSM_N> {};
template <>
struct Copy_Traits<korvane::ptx::SM75_U16x2_LDSM_T> : Copy_Traits<SM75_U16x2_LDSM_T> {};
template <>
struct Copy_Traits<korvane::ptx::SM75_U16x4_LDSM_T> : Copy_Traits<SM75_U16x4_LDSM_T> {};
template <>
struct Copy_Traits<korvane::ptx::SM75_U16x8_LDSM_T> : Copy_Traits<SM75_U16x8_LDSM_T> {};

template <class S, class D>
struct Copy_Traits<korvane::ptx::SM80_CP_ASYNC_CACHEALWAYS<S, D>> : Copy_Traits<SM80_CP_ASYNC_CACHEALWAYS<S, D>> {};
template <class S, class D>
struct Copy_Traits<korvane::ptx::SM80_CP_ASYNC_CACHEGLOBAL<S, D>> : Copy_Traits<SM80_CP_ASYNC_CACHEGLOBAL<S, D>> {};

}  // namespace cute
