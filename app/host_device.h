#pragma once

// KV_HD marks arithmetic that both kernels and CPU references call.
// Under nvcc it is a __host__ __device__ inline function; in host-only code
// (and in the CPU-device build, where kernels are plain C++) just inline.
#if defined(__CUDACC__)
#define KV_HD __host__ __device__ __forceinline__
#else
#define KV_HD inline
#endif

// Loop unrolling hints for nvcc; plain loops for a host compiler alone and in the CPU tree.
#if defined(__CUDACC__)
#define KV_UNROLL _Pragma("unroll")
#define KV_UNROLL_ONCE _Pragma("unroll 1")
#else
#define KV_UNROLL
#define KV_UNROLL_ONCE
#endif
