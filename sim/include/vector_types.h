#pragma once
// CPU-device vector types: the built-in vector types of CUDA device code with
// the alignment the GPU ABI gives them. Two- and four-element vectors are
// aligned to their full size (at most 16 bytes), one- and three-element
// vectors to one element, so structs that embed them have the same layout on
// both trees.

#define KV_SIM_VECTOR_TYPES(name, T)                                                                   \
  struct alignas(sizeof(T)) name##1 {                                                                  \
    T x;                                                                                               \
  };                                                                                                   \
  struct alignas(2 * sizeof(T) < 16 ? 2 * sizeof(T) : 16) name##2 {                                    \
    T x, y;                                                                                            \
  };                                                                                                   \
  struct alignas(sizeof(T)) name##3 {                                                                  \
    T x, y, z;                                                                                         \
  };                                                                                                   \
  struct alignas(4 * sizeof(T) < 16 ? 4 * sizeof(T) : 16) name##4 {                                    \
    T x, y, z, w;                                                                                      \
  };                                                                                                   \
  inline constexpr name##1 make_##name##1(T x) { return name##1{x}; }                                  \
  inline constexpr name##2 make_##name##2(T x, T y) { return name##2{x, y}; }                          \
  inline constexpr name##3 make_##name##3(T x, T y, T z) { return name##3{x, y, z}; }                  \
  inline constexpr name##4 make_##name##4(T x, T y, T z, T w) { return name##4{x, y, z, w}; }

KV_SIM_VECTOR_TYPES(char, signed char)
KV_SIM_VECTOR_TYPES(uchar, unsigned char)
KV_SIM_VECTOR_TYPES(short, short)
KV_SIM_VECTOR_TYPES(ushort, unsigned short)
KV_SIM_VECTOR_TYPES(int, int)
KV_SIM_VECTOR_TYPES(uint, unsigned int)
KV_SIM_VECTOR_TYPES(long, long)
KV_SIM_VECTOR_TYPES(ulong, unsigned long)
KV_SIM_VECTOR_TYPES(longlong, long long)
KV_SIM_VECTOR_TYPES(ulonglong, unsigned long long)
KV_SIM_VECTOR_TYPES(float, float)
KV_SIM_VECTOR_TYPES(double, double)
#undef KV_SIM_VECTOR_TYPES

static_assert(sizeof(int4) == 16 && alignof(int4) == 16 && alignof(char4) == 4 && alignof(uint2) == 8);
static_assert(sizeof(uint3) == 12 && alignof(uint3) == 4 && alignof(double2) == 16 && alignof(longlong4) == 16);

// dim3: a launch extent; unspecified components are 1.
struct dim3 {
  unsigned int x, y, z;
  constexpr dim3(unsigned int vx = 1, unsigned int vy = 1, unsigned int vz = 1) : x(vx), y(vy), z(vz) {}
  constexpr dim3(uint3 v) : x(v.x), y(v.y), z(v.z) {}
  constexpr operator uint3() const { return uint3{x, y, z}; }
};
