// Prints the parameter layouts the host uses for the xk image kernels, one
// kernel per line: "<number> <total bytes> <offset>:<size> ...". The build's
// image check (cmake/check_cubin_image.py) compares each cubin's .nv.info with it.

#include <cstdio>
#include <span>

#include "xk/xk_kernel_params.h"

namespace {

void print_kernel(int number, std::size_t total, std::span<const korvane::XkParamSlot> slots) {
  std::printf("%d %zu", number, total);
  for (const korvane::XkParamSlot& s : slots) std::printf(" %u:%u", s.offset, s.size);
  std::printf("\n");
}

}  // namespace

int main() {
  print_kernel(0, sizeof(korvane::SeedKernelParams), korvane::kSeedKernelSlots);
  print_kernel(1, sizeof(korvane::PlaneKernelParams), korvane::kPlaneKernelSlots);
  print_kernel(3, sizeof(korvane::SearchKernelParams), korvane::kSearchKernelSlots);
  return 0;
}
