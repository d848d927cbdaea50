#pragma once
// CPU tree: CUTLASS's cluster launcher, with cluster launches enabled (CUTLASS
// enables them for nvcc 12 and later only). It launches through
// cudaLaunchKernelExC with the cluster-dimension attribute, which the CPU
// device runs for kernels in its registry (korvane_sim/kernel_launch.h).

#ifndef CUTLASS_SM90_CLUSTER_LAUNCH_ENABLED
#define CUTLASS_SM90_CLUSTER_LAUNCH_ENABLED
#endif
#include_next <cutlass/cluster_launch.hpp>
