#pragma once

// Warp-level integer MMA: D = A * B + C with A row-major, B column-major
// (".row.col"), int8 or uint8 operands and int32 accumulators that wrap.
// All 32 lanes of the warp call it together with their fragments; the
// fragment layouts are the PTX ISA's (groupID = lane >> 2,
// threadID_in_group = lane % 4; element i of an 8-bit fragment is byte i % 4
// of register i / 4).
//
//   mma_m8n8k16<A, B>(d, a, b, c)   m8n8k16, compute capability 7.5+:  d[2], a[1], b[1], c[2]
//   mma_m16n8k32<A, B>(d, a, b, c)  m16n8k32, compute capability 8.0+: d[4], a[4], b[2], c[4]
//
// A and B are int8_t (.s8) or uint8_t (.u8).

#include <cstdint>
#include <type_traits>

#include "ptx/instruction.cuh"

#if defined(KORVANE_CPU_DEVICE)
#include "korvane_sim/warp_matrix.h"
#endif

namespace korvane::ptx {

template <class T>
inline constexpr bool kIsByte = std::is_same_v<T, int8_t> || std::is_same_v<T, uint8_t>;

#if defined(KORVANE_CPU_DEVICE)
namespace detail {
template <class A, class B, int NA, int NB, int NC>
inline void emulate_mma(sim::MmaShape shape, uint32_t (&d)[NC], const uint32_t (&a)[NA], const uint32_t (&b)[NB],
                        const uint32_t (&c)[NC]) {
  sim::MmaRegisters r{};
  for (int i = 0; i < NA; ++i) r.a[i] = a[i];
  for (int i = 0; i < NB; ++i) r.b[i] = b[i];
  for (int i = 0; i < NC; ++i) r.c[i] = c[i];
  sim::mma_sync(shape, std::is_signed_v<A>, std::is_signed_v<B>, r);
  for (int i = 0; i < NC; ++i) d[i] = r.d[i];
}
}  // namespace detail
#endif

#define KV_PTX_MMA_M8N8K16(types)                                                               \
  asm volatile("mma.sync.aligned.m8n8k16.row.col.s32." types ".s32 {%0, %1}, {%2}, {%3}, {%4, %5};\n" \
               : "=r"(d[0]), "=r"(d[1])                                                         \
               : "r"(a[0]), "r"(b[0]), "r"(c[0]), "r"(c[1]))

template <class A = int8_t, class B = int8_t>
KV_PTX void mma_m8n8k16(uint32_t (&d)[2], const uint32_t (&a)[1], const uint32_t (&b)[1], const uint32_t (&c)[2]) {
  static_assert(kIsByte<A> && kIsByte<B>, "mma_m8n8k16 multiplies int8_t or uint8_t");
#if KV_PTX_ON_GPU(750)
  if constexpr (std::is_signed_v<A> && std::is_signed_v<B>) {
    KV_PTX_MMA_M8N8K16("s8.s8");
  } else if constexpr (std::is_signed_v<A>) {
    KV_PTX_MMA_M8N8K16("s8.u8");
  } else if constexpr (std::is_signed_v<B>) {
    KV_PTX_MMA_M8N8K16("u8.s8");
  } else {
    KV_PTX_MMA_M8N8K16("u8.u8");
  }
#elif defined(__CUDA_ARCH__)
  __trap();
#elif defined(KORVANE_CPU_DEVICE)
  detail::emulate_mma<A, B>(sim::MmaShape::M8N8K16, d, a, b, c);
#endif
}

#define KV_PTX_MMA_M16N8K32(types)                                                                       \
  asm volatile("mma.sync.aligned.m16n8k32.row.col.s32." types                                            \
               ".s32 {%0,  %1,  %2,  %3},{%4,  %5,  %6,  %7},{%8,  %9},{%10, %11, %12, %13};\n"        \
               : "=r"(d[0]), "=r"(d[1]), "=r"(d[2]), "=r"(d[3])                                          \
               : "r"(a[0]), "r"(a[1]), "r"(a[2]), "r"(a[3]), "r"(b[0]), "r"(b[1]), "r"(c[0]), "r"(c[1]), \
                 "r"(c[2]), "r"(c[3]))

template <class A = int8_t, class B = int8_t>
KV_PTX void mma_m16n8k32(uint32_t (&d)[4], const uint32_t (&a)[4], const uint32_t (&b)[2], const uint32_t (&c)[4]) {
  static_assert(kIsByte<A> && kIsByte<B>, "mma_m16n8k32 multiplies int8_t or uint8_t");
#if KV_PTX_ON_GPU(800)
  if constexpr (std::is_signed_v<A> && std::is_signed_v<B>) {
    KV_PTX_MMA_M16N8K32("s8.s8");
  } else if constexpr (std::is_signed_v<A>) {
    KV_PTX_MMA_M16N8K32("s8.u8");
  } else if constexpr (std::is_signed_v<B>) {
    KV_PTX_MMA_M16N8K32("u8.s8");
  } else {
    KV_PTX_MMA_M16N8K32("u8.u8");
  }
#elif defined(__CUDA_ARCH__)
  __trap();
#elif defined(KORVANE_CPU_DEVICE)
  detail::emulate_mma<A, B>(sim::MmaShape::M16N8K32, d, a, b, c);
#endif
}

#undef KV_PTX_MMA_M8N8K16
#undef KV_PTX_MMA_M16N8K32

}  // namespace korvane::ptx
