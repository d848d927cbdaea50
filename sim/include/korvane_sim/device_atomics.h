#pragma once
// Device atomics on the CPU device. Blocks of one launch run on several host
// threads, so every atomic is a real host atomic (sequentially consistent);
// the _block and _system scopes are the same operation.

#include <cstdint>
#include <cstring>

namespace korvane::sim::detail {
template <class T>
inline T atomic_fetch_add(T* address, T value) {
  return __atomic_fetch_add(address, value, __ATOMIC_SEQ_CST);
}
// Floating-point add through a compare-and-swap loop on the bit pattern.
template <class F, class U>
inline F atomic_fetch_add_float(F* address, F value) {
  U* raw = reinterpret_cast<U*>(address);
  U expected = __atomic_load_n(raw, __ATOMIC_SEQ_CST);
  for (;;) {
    F old_value;
    std::memcpy(&old_value, &expected, sizeof(F));
    const F new_value = old_value + value;
    U desired;
    std::memcpy(&desired, &new_value, sizeof(F));
    if (__atomic_compare_exchange_n(raw, &expected, desired, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
      return old_value;
    }
  }
}
template <class T, class Op>
inline T atomic_update(T* address, Op op) {
  T expected = __atomic_load_n(address, __ATOMIC_SEQ_CST);
  while (!__atomic_compare_exchange_n(address, &expected, op(expected), false, __ATOMIC_SEQ_CST,
                                      __ATOMIC_SEQ_CST)) {
  }
  return expected;
}
}  // namespace korvane::sim::detail

#define KV_SIM_ATOMIC_INT_FAMILY(T)                                                                        \
  inline T atomicAdd(T* a, T v) { return __atomic_fetch_add(a, v, __ATOMIC_SEQ_CST); }                  \
  inline T atomicExch(T* a, T v) { return __atomic_exchange_n(a, v, __ATOMIC_SEQ_CST); }                \
  inline T atomicCAS(T* a, T compare, T v) {                                                             \
    __atomic_compare_exchange_n(a, &compare, v, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);             \
    return compare;                                                                                      \
  }                                                                                                      \
  inline T atomicMin(T* a, T v) {                                                                        \
    return korvane::sim::detail::atomic_update(a, [v](T old) { return old < v ? old : v; });            \
  }                                                                                                      \
  inline T atomicMax(T* a, T v) {                                                                        \
    return korvane::sim::detail::atomic_update(a, [v](T old) { return old > v ? old : v; });            \
  }                                                                                                      \
  inline T atomicAnd(T* a, T v) { return __atomic_fetch_and(a, v, __ATOMIC_SEQ_CST); }                  \
  inline T atomicOr(T* a, T v) { return __atomic_fetch_or(a, v, __ATOMIC_SEQ_CST); }                    \
  inline T atomicXor(T* a, T v) { return __atomic_fetch_xor(a, v, __ATOMIC_SEQ_CST); }                  \
  inline T atomicAdd_block(T* a, T v) { return atomicAdd(a, v); }                                       \
  inline T atomicAdd_system(T* a, T v) { return atomicAdd(a, v); }                                      \
  inline T atomicExch_block(T* a, T v) { return atomicExch(a, v); }                                     \
  inline T atomicExch_system(T* a, T v) { return atomicExch(a, v); }                                    \
  inline T atomicCAS_block(T* a, T c, T v) { return atomicCAS(a, c, v); }                              \
  inline T atomicCAS_system(T* a, T c, T v) { return atomicCAS(a, c, v); }                              \
  inline T atomicOr_block(T* a, T v) { return atomicOr(a, v); }                                         \
  inline T atomicOr_system(T* a, T v) { return atomicOr(a, v); }                                        \
  inline T atomicMax_block(T* a, T v) { return atomicMax(a, v); }                                       \
  inline T atomicMin_block(T* a, T v) { return atomicMin(a, v); }

KV_SIM_ATOMIC_INT_FAMILY(int)
KV_SIM_ATOMIC_INT_FAMILY(unsigned int)
KV_SIM_ATOMIC_INT_FAMILY(unsigned long long)
KV_SIM_ATOMIC_INT_FAMILY(long long)
#undef KV_SIM_ATOMIC_INT_FAMILY

inline int atomicSub(int* a, int v) { return __atomic_fetch_sub(a, v, __ATOMIC_SEQ_CST); }
inline unsigned int atomicSub(unsigned int* a, unsigned int v) { return __atomic_fetch_sub(a, v, __ATOMIC_SEQ_CST); }
inline unsigned short atomicCAS(unsigned short* a, unsigned short compare, unsigned short v) {
  __atomic_compare_exchange_n(a, &compare, v, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return compare;
}
inline float atomicAdd(float* a, float v) { return korvane::sim::detail::atomic_fetch_add_float<float, std::uint32_t>(a, v); }
inline double atomicAdd(double* a, double v) {
  return korvane::sim::detail::atomic_fetch_add_float<double, std::uint64_t>(a, v);
}
inline float atomicExch(float* a, float v) {
  std::uint32_t bits;
  std::memcpy(&bits, &v, 4);
  bits = __atomic_exchange_n(reinterpret_cast<std::uint32_t*>(a), bits, __ATOMIC_SEQ_CST);
  float old;
  std::memcpy(&old, &bits, 4);
  return old;
}
// atomicInc/atomicDec wrap at `limit` exactly as the hardware does.
inline unsigned int atomicInc(unsigned int* a, unsigned int limit) {
  return korvane::sim::detail::atomic_update(a, [limit](unsigned old) { return old >= limit ? 0u : old + 1u; });
}
inline unsigned int atomicDec(unsigned int* a, unsigned int limit) {
  return korvane::sim::detail::atomic_update(
      a, [limit](unsigned old) { return (old == 0u || old > limit) ? limit : old - 1u; });
}
