#pragma once
// CPU tree: CuTe's TMA copy traits, read as nvcc 13 reads them, so that CuTe's
// TMA copy construction (make_tma_copy and friends) encodes its tensor maps
// through cuTensorMapEncodeTiled on the CPU device as on a GPU, and reports a
// refused encoding the same way. See cute/arch/copy_sm90_desc.hpp.

#include <cuda.h>

#include <iostream>

#include <cute/algorithm/prefetch.hpp>
#include <cute/arch/copy_sm90_desc.hpp>
#include <cute/atom/copy_atom.hpp>
#include <cute/atom/copy_traits.hpp>
#include <cute/atom/copy_traits_sm90_tma_swizzle.hpp>
#include <cute/numeric/integral_ratio.hpp>
#include <cutlass/cuda_host_adapter.hpp>

#define __CUDACC_VER_MAJOR__ 13
#define __CUDACC_VER_MINOR__ 0
#include_next <cute/atom/copy_traits_sm90_tma.hpp>
#undef __CUDACC_VER_MAJOR__
#undef __CUDACC_VER_MINOR__
