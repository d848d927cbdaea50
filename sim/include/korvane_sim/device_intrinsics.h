#pragma once
// Integer and bit intrinsics of CUDA device code, defined by their results.

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "korvane_sim/device_runtime.h"

inline int __popc(unsigned int x) { return __builtin_popcount(x); }
inline int __popcll(unsigned long long x) { return __builtin_popcountll(x); }
inline int __clz(int x) { return x == 0 ? 32 : __builtin_clz(static_cast<unsigned>(x)); }
inline int __clzll(long long x) { return x == 0 ? 64 : __builtin_clzll(static_cast<unsigned long long>(x)); }
inline int __ffs(int x) { return __builtin_ffs(x); }
inline int __ffsll(long long x) { return __builtin_ffsll(x); }
inline unsigned int __brev(unsigned int x) {
  x = ((x >> 1) & 0x55555555u) | ((x & 0x55555555u) << 1);
  x = ((x >> 2) & 0x33333333u) | ((x & 0x33333333u) << 2);
  x = ((x >> 4) & 0x0f0f0f0fu) | ((x & 0x0f0f0f0fu) << 4);
  return __builtin_bswap32(x);
}
inline unsigned long long __brevll(unsigned long long x) {
  return (static_cast<unsigned long long>(__brev(static_cast<unsigned>(x))) << 32) | __brev(static_cast<unsigned>(x >> 32));
}

// Selects four bytes from the eight bytes {y:x}; selector nibble i picks result byte i.
inline unsigned int __byte_perm(unsigned int x, unsigned int y, unsigned int s) {
  const unsigned long long both = (static_cast<unsigned long long>(y) << 32) | x;
  unsigned int result = 0;
  for (int i = 0; i < 4; ++i) {
    const unsigned int selector = (s >> (4 * i)) & 7u;
    result |= static_cast<unsigned int>((both >> (8 * selector)) & 0xffu) << (8 * i);
  }
  return result;
}

// Funnel shifts of the 64-bit value {hi:lo}: _l/_r wrap the shift modulo 32,
// _lc/_rc clamp it to 32.
inline unsigned int __funnelshift_l(unsigned int lo, unsigned int hi, unsigned int shift) {
  const unsigned long long both = (static_cast<unsigned long long>(hi) << 32) | lo;
  return static_cast<unsigned int>((both << (shift & 31u)) >> 32);
}
inline unsigned int __funnelshift_lc(unsigned int lo, unsigned int hi, unsigned int shift) {
  const unsigned long long both = (static_cast<unsigned long long>(hi) << 32) | lo;
  return static_cast<unsigned int>((both << (shift > 32u ? 32u : shift)) >> 32);
}
inline unsigned int __funnelshift_r(unsigned int lo, unsigned int hi, unsigned int shift) {
  const unsigned long long both = (static_cast<unsigned long long>(hi) << 32) | lo;
  return static_cast<unsigned int>(both >> (shift & 31u));
}
inline unsigned int __funnelshift_rc(unsigned int lo, unsigned int hi, unsigned int shift) {
  const unsigned long long both = (static_cast<unsigned long long>(hi) << 32) | lo;
  return static_cast<unsigned int>(both >> (shift > 32u ? 32u : shift));
}

inline unsigned int __umulhi(unsigned int a, unsigned int b) {
  return static_cast<unsigned int>((static_cast<unsigned long long>(a) * b) >> 32);
}
inline int __mulhi(int a, int b) { return static_cast<int>((static_cast<long long>(a) * b) >> 32); }
inline unsigned long long __umul64hi(unsigned long long a, unsigned long long b) {
  return static_cast<unsigned long long>((static_cast<unsigned __int128>(a) * b) >> 64);
}
inline long long __mul64hi(long long a, long long b) {
  return static_cast<long long>((static_cast<__int128>(a) * b) >> 64);
}
inline int __mul24(int a, int b) {
  return static_cast<int>(static_cast<long long>((a << 8) >> 8) * ((b << 8) >> 8));
}
inline unsigned int __umul24(unsigned int a, unsigned int b) { return (a & 0xffffffu) * (b & 0xffffffu); }
inline unsigned int __sad(int x, int y, unsigned int z) {
  return z + static_cast<unsigned int>(x > y ? static_cast<long long>(x) - y : static_cast<long long>(y) - x);
}
inline unsigned int __usad(unsigned int x, unsigned int y, unsigned int z) { return z + (x > y ? x - y : y - x); }

// Dot products of packed bytes / half-words, accumulated into c with wrap-around.
namespace korvane::sim::detail {
inline int sbyte(unsigned int v, int i) { return static_cast<signed char>((v >> (8 * i)) & 0xffu); }
inline int ubyte(unsigned int v, int i) { return static_cast<int>((v >> (8 * i)) & 0xffu); }
inline int shalf(unsigned int v, int i) { return static_cast<short>((v >> (16 * i)) & 0xffffu); }
inline int uhalf(unsigned int v, int i) { return static_cast<int>((v >> (16 * i)) & 0xffffu); }
inline unsigned int pack(char4 v) {
  unsigned int r;
  std::memcpy(&r, &v, 4);
  return r;
}
inline unsigned int pack(uchar4 v) {
  unsigned int r;
  std::memcpy(&r, &v, 4);
  return r;
}
}  // namespace korvane::sim::detail

inline int __dp4a(int a, int b, int c) {
  using namespace korvane::sim::detail;
  const unsigned ua = static_cast<unsigned>(a), ub = static_cast<unsigned>(b);
  unsigned int sum = static_cast<unsigned int>(c);
  for (int i = 0; i < 4; ++i) sum += static_cast<unsigned int>(sbyte(ua, i) * sbyte(ub, i));
  return static_cast<int>(sum);
}
inline unsigned int __dp4a(unsigned int a, unsigned int b, unsigned int c) {
  using namespace korvane::sim::detail;
  unsigned int sum = c;
  for (int i = 0; i < 4; ++i) sum += static_cast<unsigned int>(ubyte(a, i) * ubyte(b, i));
  return sum;
}
inline int __dp4a(char4 a, char4 b, int c) {
  return __dp4a(static_cast<int>(korvane::sim::detail::pack(a)), static_cast<int>(korvane::sim::detail::pack(b)), c);
}
inline unsigned int __dp4a(uchar4 a, uchar4 b, unsigned int c) {
  return __dp4a(korvane::sim::detail::pack(a), korvane::sim::detail::pack(b), c);
}
// __dp2a: two 16-bit halves of a times two bytes of b (low or high pair).
inline int __dp2a_lo(int a, int b, int c) {
  using namespace korvane::sim::detail;
  const unsigned ua = static_cast<unsigned>(a), ub = static_cast<unsigned>(b);
  return static_cast<int>(static_cast<unsigned>(c) + static_cast<unsigned>(shalf(ua, 0) * sbyte(ub, 0)) +
                          static_cast<unsigned>(shalf(ua, 1) * sbyte(ub, 1)));
}
inline int __dp2a_hi(int a, int b, int c) {
  using namespace korvane::sim::detail;
  const unsigned ua = static_cast<unsigned>(a), ub = static_cast<unsigned>(b);
  return static_cast<int>(static_cast<unsigned>(c) + static_cast<unsigned>(shalf(ua, 0) * sbyte(ub, 2)) +
                          static_cast<unsigned>(shalf(ua, 1) * sbyte(ub, 3)));
}
inline unsigned int __dp2a_lo(unsigned int a, unsigned int b, unsigned int c) {
  using namespace korvane::sim::detail;
  return c + static_cast<unsigned>(uhalf(a, 0) * ubyte(b, 0)) + static_cast<unsigned>(uhalf(a, 1) * ubyte(b, 1));
}
inline unsigned int __dp2a_hi(unsigned int a, unsigned int b, unsigned int c) {
  using namespace korvane::sim::detail;
  return c + static_cast<unsigned>(uhalf(a, 0) * ubyte(b, 2)) + static_cast<unsigned>(uhalf(a, 1) * ubyte(b, 3));
}

// Reinterpreting conversions.
inline int __float_as_int(float x) { int r; std::memcpy(&r, &x, 4); return r; }
inline unsigned int __float_as_uint(float x) { unsigned int r; std::memcpy(&r, &x, 4); return r; }
inline float __int_as_float(int x) { float r; std::memcpy(&r, &x, 4); return r; }
inline float __uint_as_float(unsigned int x) { float r; std::memcpy(&r, &x, 4); return r; }
inline long long __double_as_longlong(double x) { long long r; std::memcpy(&r, &x, 8); return r; }
inline double __longlong_as_double(long long x) { double r; std::memcpy(&r, &x, 8); return r; }

// Cached / streaming loads and stores are plain accesses on the CPU device.
template <class T> inline T __ldg(const T* p) { return *p; }
template <class T> inline T __ldcg(const T* p) { return *p; }
template <class T> inline T __ldca(const T* p) { return *p; }
template <class T> inline T __ldcs(const T* p) { return *p; }
template <class T> inline T __ldlu(const T* p) { return *p; }
template <class T> inline T __ldcv(const T* p) { return *p; }
template <class T> inline void __stcg(T* p, T v) { *p = v; }
template <class T> inline void __stcs(T* p, T v) { *p = v; }
template <class T> inline void __stwb(T* p, T v) { *p = v; }
template <class T> inline void __stwt(T* p, T v) { *p = v; }

// A monotonic cycle-like counter (nanoseconds of the host clock).
inline long long clock64() { return korvane::sim::device_clock(); }
inline void __nanosleep(unsigned int) {}

// min/max of device code, including the mixed signed/unsigned forms CUDA
// resolves to the unsigned comparison.
#define KV_SIM_MINMAX(T)                                       \
  inline T min(T a, T b) { return a < b ? a : b; }             \
  inline T max(T a, T b) { return a > b ? a : b; }
KV_SIM_MINMAX(int)
KV_SIM_MINMAX(unsigned int)
KV_SIM_MINMAX(long)
KV_SIM_MINMAX(unsigned long)
KV_SIM_MINMAX(long long)
KV_SIM_MINMAX(unsigned long long)
KV_SIM_MINMAX(float)
KV_SIM_MINMAX(double)
#undef KV_SIM_MINMAX
inline unsigned int min(int a, unsigned int b) { return min(static_cast<unsigned int>(a), b); }
inline unsigned int min(unsigned int a, int b) { return min(a, static_cast<unsigned int>(b)); }
inline unsigned int max(int a, unsigned int b) { return max(static_cast<unsigned int>(a), b); }
inline unsigned int max(unsigned int a, int b) { return max(a, static_cast<unsigned int>(b)); }
inline unsigned long long min(long long a, unsigned long long b) { return min(static_cast<unsigned long long>(a), b); }
inline unsigned long long min(unsigned long long a, long long b) { return min(a, static_cast<unsigned long long>(b)); }
inline unsigned long long max(long long a, unsigned long long b) { return max(static_cast<unsigned long long>(a), b); }
inline unsigned long long max(unsigned long long a, long long b) { return max(a, static_cast<unsigned long long>(b)); }

// The shared-memory address of a generic pointer: the low 32 bits of the host
// address. The block's dynamic shared memory is 1 KiB-aligned, so the low
// bits that swizzles and alignment checks look at are those a GPU's shared
// window would show; korvane::sim::shared_pointer maps such an address back.
inline std::size_t __cvta_generic_to_shared(const void* pointer) {
  return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(pointer));
}
