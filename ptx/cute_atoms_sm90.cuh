#pragma once
// CuTe atoms of compute capability 9.0 over the instruction layer: TMA loads
// (plain and multicast) and warpgroup MMA (GMMA). Each derives from CuTe's
// operation of the same name and keeps CuTe's traits: make_tma_copy builds
// the tensor map and the copy's layouts exactly as for CuTe's own atom, and
// make_tiled_mma / partition_fragment_A build CuTe's GMMA layouts and matrix
// descriptors. Under nvcc the instructions are CuTe's; in the CPU tree the
// atoms issue them through ptx/ to the CPU device's emulation.
//
//   auto tma = make_tma_copy(ptx::SM90_TMA_LOAD{}, gmem_tensor, smem_layout);
//   copy(tma.with(barrier), tma_gmem_slice, tma_smem_slice);
//   auto mma = make_tiled_mma(ptx::SM90_64x256x32_S32S8S8_SS_TN{});
//   ptx::warpgroup_arrive(); gemm(mma, frag_a, frag_b, accum); ptx::warpgroup_commit_batch(); ptx::warpgroup_wait<0>();

#include <cstdint>
#include <tuple>
#include <utility>

#include <cute/arch/copy_sm90_tma.hpp>
#include <cute/atom/copy_traits_sm90_tma.hpp>
#include <cute/atom/mma_traits_sm90_gmma.hpp>

#include "ptx/tma.cuh"
#include "ptx/wgmma.cuh"

namespace korvane::ptx {

// ---- TMA -----------------------------------------------------------------------

struct SM90_TMA_LOAD : cute::SM90_TMA_LOAD {
#if defined(KORVANE_CPU_DEVICE)
  template <class... Coords>
  static void copy(void const* desc, uint64_t* barrier, uint64_t cache_hint, void* smem, Coords const&... coords) {
    tma_load(desc, barrier, smem, cache_hint, coords...);
  }
  struct PREFETCH {  // prefetch.tensor: a hint, nothing to do here
    template <class... Coords>
    static void copy(void const*, Coords const&...) {}
  };
#endif
};
struct SM90_TMA_LOAD_OP : SM90_TMA_LOAD {};

struct SM90_TMA_LOAD_MULTICAST : cute::SM90_TMA_LOAD_MULTICAST {
#if defined(KORVANE_CPU_DEVICE)
  template <class... Coords>
  static void copy(void const* desc, uint64_t* barrier, uint16_t cta_mask, uint64_t cache_hint, void* smem,
                   Coords const&... coords) {
    tma_load_multicast(desc, barrier, cta_mask, smem, cache_hint, coords...);
  }
  using PREFETCH = SM90_TMA_LOAD::PREFETCH;
#endif
};
struct SM90_TMA_LOAD_MULTICAST_OP : SM90_TMA_LOAD_MULTICAST {};

// ---- GMMA: m64nNk32, 8-bit operands, int32 accumulators -------------------------

template <int N, class A, class B, bool ARegisters>
struct SM90_64xNx32_TN : detail::CuteGmma<N, A, B, ARegisters>::type {
#if defined(KORVANE_CPU_DEVICE)
  // CuTe's mma_unpack calls fma with the A descriptor (or A's four registers),
  // the B descriptor, the N / 2 accumulator registers and the output scale.
  struct Fma {
    template <class... Args>
    void operator()(Args&&... args) const {
      call(std::forward_as_tuple(std::forward<Args>(args)...), std::make_index_sequence<N / 2>{});
    }

   private:
    static constexpr std::size_t kA = ARegisters ? 4 : 1;
    template <class Tuple, std::size_t... I>
    static void call(Tuple&& t, std::index_sequence<I...>) {
      uint32_t* d[N / 2] = {&std::get<kA + 1 + I>(t)...};
      const bool scale_d = std::get<kA + 1 + N / 2>(t) != cute::SM90::GMMA::ScaleOut::Zero;
      const uint64_t desc_b = static_cast<uint64_t>(std::get<kA>(t));
      if constexpr (ARegisters) {
        const uint32_t a[4] = {std::get<0>(t), std::get<1>(t), std::get<2>(t), std::get<3>(t)};
        detail::emulate_wgmma<N, A, B>(0, a, desc_b, d, scale_d);
      } else {
        detail::emulate_wgmma<N, A, B>(static_cast<uint64_t>(std::get<0>(t)), nullptr, desc_b, d, scale_d);
      }
    }
  };
  static constexpr Fma fma{};
#endif
};

#define KV_PTX_GMMA_NAMES(N)                                                            \
  using SM90_64x##N##x32_S32S8S8_SS_TN = SM90_64xNx32_TN<N, int8_t, int8_t, false>;    \
  using SM90_64x##N##x32_S32S8S8_RS_TN = SM90_64xNx32_TN<N, int8_t, int8_t, true>;     \
  using SM90_64x##N##x32_S32U8U8_SS_TN = SM90_64xNx32_TN<N, uint8_t, uint8_t, false>;  \
  using SM90_64x##N##x32_S32U8U8_RS_TN = SM90_64xNx32_TN<N, uint8_t, uint8_t, true>;
KV_PTX_GMMA_NAMES(8)
KV_PTX_GMMA_NAMES(16)
KV_PTX_GMMA_NAMES(32)
KV_PTX_GMMA_NAMES(64)
KV_PTX_GMMA_NAMES(96)
KV_PTX_GMMA_NAMES(128)
KV_PTX_GMMA_NAMES(192)
KV_PTX_GMMA_NAMES(256)
#undef KV_PTX_GMMA_NAMES

}  // namespace korvane::ptx

namespace cute {

// The tensor map and layouts are those CuTe builds for its own atom; only the
// instruction the executable form calls is the layer's.
template <class NumBits, class Aux>
struct Copy_Traits<korvane::ptx::SM90_TMA_LOAD, NumBits, Aux> : Copy_Traits<SM90_TMA_LOAD, NumBits, Aux> {
  using Base = Copy_Traits<SM90_TMA_LOAD, NumBits, Aux>;
  CUTE_HOST_DEVICE Copy_Traits(TmaDescriptor const& desc, Aux const& aux) : Base{desc, aux} {}
  CUTE_HOST_DEVICE Copy_Traits<korvane::ptx::SM90_TMA_LOAD_OP, NumBits> with(
      uint64_t& barrier, uint16_t const& = 0, TMA::CacheHintSm90 const& hint = TMA::CacheHintSm90::EVICT_NORMAL) const {
    return {&this->tma_desc_, &barrier, static_cast<uint64_t>(hint)};
  }
  CUTE_HOST_DEVICE Copy_Traits<korvane::ptx::SM90_TMA_LOAD_OP, NumBits> with(
      TmaDescriptor const* desc, uint64_t& barrier, uint16_t const& = 0,
      TMA::CacheHintSm90 const& hint = TMA::CacheHintSm90::EVICT_NORMAL) const {
    return {desc, &barrier, static_cast<uint64_t>(hint)};
  }
};

template <class NumBits>
struct Copy_Traits<korvane::ptx::SM90_TMA_LOAD_OP, NumBits> : Copy_Traits<SM90_TMA_LOAD_OP, NumBits>,
                                                             TMA_LOAD_Unpack<korvane::ptx::SM90_TMA_LOAD_OP, NumBits> {
  using Copy_Traits<SM90_TMA_LOAD_OP, NumBits>::Copy_Traits;
};

template <class NumBits, class Aux>
struct Copy_Traits<korvane::ptx::SM90_TMA_LOAD_MULTICAST, NumBits, Aux>
    : Copy_Traits<SM90_TMA_LOAD_MULTICAST, NumBits, Aux> {
  using Base = Copy_Traits<SM90_TMA_LOAD_MULTICAST, NumBits, Aux>;
  CUTE_HOST_DEVICE Copy_Traits(TmaDescriptor const& desc, Aux const& aux) : Base{desc, aux} {}
  CUTE_HOST_DEVICE Copy_Traits<korvane::ptx::SM90_TMA_LOAD_MULTICAST_OP, NumBits> with(
      uint64_t& barrier, uint16_t const& cta_mask,
      TMA::CacheHintSm90 const& hint = TMA::CacheHintSm90::EVICT_NORMAL) const {
    return {&this->tma_desc_, &barrier, cta_mask, static_cast<uint64_t>(hint)};
  }
  CUTE_HOST_DEVICE Copy_Traits<korvane::ptx::SM90_TMA_LOAD_MULTICAST_OP, NumBits> with(
      TmaDescriptor const* desc, uint64_t& barrier, uint16_t const& cta_mask,
      TMA::CacheHintSm90 const& hint = TMA::CacheHintSm90::EVICT_NORMAL) const {
    return {desc, &barrier, cta_mask, static_cast<uint64_t>(hint)};
  }
};

template <class NumBits>
struct Copy_Traits<korvane::ptx::SM90_TMA_LOAD_MULTICAST_OP, NumBits>
    : Copy_Traits<SM90_TMA_LOAD_MULTICAST_OP, NumBits>,
      TMA_LOAD_Unpack<korvane::ptx::SM90_TMA_LOAD_MULTICAST_OP, NumBits> {
  using Copy_Traits<SM90_TMA_LOAD_MULTICAST_OP, NumBits>::Copy_Traits;
};

template <int N, class A, class B, bool ARegisters>
struct MMA_Traits<korvane::ptx::SM90_64xNx32_TN<N, A, B, ARegisters>>
    : MMA_Traits<typename korvane::ptx::detail::CuteGmma<N, A, B, ARegisters>::type> {};

}  // namespace cute
