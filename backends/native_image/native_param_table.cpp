// Prints the host's view of the Blackwell-native search kernel, one line:
// "<symbol> <total bytes> <offset>:<size> ..." (native_gemm_params.h). The
// build's image check (cmake/check_cubin_image.py) compares the cubin's symbol
// table and .nv.info with it.

#include <cstdio>

#include "backends/native_gemm_params.h"

int main() {
  std::printf("%s %zu", korvane::kNativeGemmKernelSymbol, korvane::kNativeGemmParamBytes);
  for (const korvane::NativeParamSlot& s : korvane::kNativeGemmParamSlots) std::printf(" %u:%u", s.offset, s.size);
  std::printf("\n");
  return 0;
}
