#pragma once

// native_gemm_cubin: the Blackwell-native search image kept in the program's
// data. The GPU tree embeds the sm_120a cubin the build made from
// native_image/xform_core_block_u120.cu (and checked against
// native_gemm_params.h); the CPU tree hands the CPU device's image of the same
// kernels, registered under the same symbols on the first call, which loads
// on compute capability 12.0 only, as the cubin does.

#include <cstddef>

namespace korvane {

struct NativeGemmImage {
  const void* data;  // what cuModuleLoadData takes
  std::size_t size;  // bytes of the image
};

NativeGemmImage native_gemm_cubin();

// The module name of the image in the CPU tree.
inline constexpr char kNativeGemmImageName[] = "native_gemm_cubin";

}  // namespace korvane
