#include "backends/native_gemm_cubin.h"

#if defined(KORVANE_CPU_DEVICE)
#include <cstring>
#include <mutex>

#include "korvane_sim/kernel_launch.h"

namespace korvane {

// The image's kernels compiled for the CPU device (native_image/xform_core_block_u120.cu).
void register_native_gemm_kernels(const char* image);

NativeGemmImage native_gemm_cubin() {
  static std::once_flag registered;
  std::call_once(registered, [] { register_native_gemm_kernels(kNativeGemmImageName); });
  const auto* image = static_cast<const char*>(sim::module_image(kNativeGemmImageName, "120a"));
  // The CPU device's image: magic (8 bytes), name and architectures, each NUL-terminated.
  const char* archs = image + 8 + std::strlen(image + 8) + 1;
  return {image, static_cast<std::size_t>(archs + std::strlen(archs) + 1 - image)};
}

}  // namespace korvane

#else

// The cubin, embedded by native_image/native_gemm_image.S.
extern "C" const unsigned char korvane_native_gemm_cubin[];
extern "C" const unsigned char korvane_native_gemm_cubin_end[];

namespace korvane {

NativeGemmImage native_gemm_cubin() {
  return {korvane_native_gemm_cubin,
          static_cast<std::size_t>(korvane_native_gemm_cubin_end - korvane_native_gemm_cubin)};
}

}  // namespace korvane

#endif
