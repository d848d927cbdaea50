#pragma once
// CPU tree: CuTe's TMA descriptor header, read as nvcc 13 reads it. It keeps
// the host declarations of TMA (TmaDescriptor as CUtensorMap, the conversions
// to the CUtensorMap enumerations) for nvcc, so without them CuTe's TMA copy
// construction would build no tensor map at all on the CPU device. The headers
// it depends on come first, with the host compiler's own view; only this one
// sees the compiler version.

#include <cinttypes>
#include <cuda.h>

#include <cute/arch/config.hpp>
#include <cute/arch/copy.hpp>
#include <cute/arch/util.hpp>
#include <cute/config.hpp>
#include <cute/container/alignment.hpp>
#include <cute/container/array.hpp>
#include <cute/container/bit_field.hpp>
#include <cute/numeric/numeric_types.hpp>
#include "cutlass/arch/synclog.hpp"
#include "cutlass/numeric_types.h"

#define __CUDACC_VER_MAJOR__ 13
#define __CUDACC_VER_MINOR__ 0
#include_next <cute/arch/copy_sm90_desc.hpp>
#undef __CUDACC_VER_MAJOR__
#undef __CUDACC_VER_MINOR__
