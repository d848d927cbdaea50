#pragma once
// CPU tree: CUTLASS's host adapter, read as nvcc 13 reads it: its wrapper of
// cuTensorMapEncodeTiled (fetched through cudaGetDriverEntryPointByVersion)
// exists only for nvcc, and CuTe's TMA copy construction calls it.

#include <cuda.h>
#include <cuda_runtime_api.h>
#include <cudaTypedefs.h>
#include <driver_types.h>

#include <cstdio>

#include "cutlass/cutlass.h"
#include "cutlass/platform/platform.h"
#include "cutlass/trace.h"

#define __CUDACC_VER_MAJOR__ 13
#define __CUDACC_VER_MINOR__ 0
#include_next <cutlass/cuda_host_adapter.hpp>
#undef __CUDACC_VER_MAJOR__
#undef __CUDACC_VER_MINOR__
