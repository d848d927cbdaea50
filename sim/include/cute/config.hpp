#pragma once
// CPU tree: CuTe's configuration, then one change. CuTe's architecture headers
// reach CUTE_INVALID_CONTROL_PATH where an instruction is not compiled in,
// which on the CPU device is every instruction CuTe issues itself; instead of
// printing and going on with undefined registers, the kernel refuses to run.
// Kernels reach the instructions the CPU device emulates through the project's
// instruction layer (ptx/), and the shared-address helper CuTe uses for
// descriptors through __cvta_generic_to_shared, which the CPU device defines.

// Shared addresses (cute::cast_smem_ptr_to_uint, e.g. in GMMA descriptors)
// come from __cvta_generic_to_shared, as under nvcc.
#define CUTE_CVTA_GENERIC_TO_SHARED_ACTIVATED 1

#include_next <cute/config.hpp>

#include "korvane_sim/device_intrinsics.h"
#include "korvane_sim/device_runtime.h"

#undef CUTE_INVALID_CONTROL_PATH
#define CUTE_INVALID_CONTROL_PATH(x) ::korvane::sim::refuse_instruction(x)
