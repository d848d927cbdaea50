// Runs native batches in a process of its own, for the switches the native
// search reads once per process (TOVIN_XK_DBG, TOVIN_XK_DECODE,
// TOVIN_XK_PROFILE_N). Usage: xk_native_probe BATCHES. Two lanes, the xk sizes
// of the environment, B all zero, a target every sub-tile meets; prints one
// line per launch and per collect on stdout.

#include <cuda_runtime.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "xk/xk_context.h"
#include "xk/xk_native.h"

int main(int argc, char** argv) {
  using namespace korvane;
  const int batches = argc > 1 ? std::atoi(argv[1]) : 1;
  if (xk_native_init(2) != 1) return 1;
  const XkContext& c = xk_context();
  int8_t* b = nullptr;
  uint32_t* target = nullptr;
  if (cudaMalloc(&b, static_cast<size_t>(c.kWrN) * kWrK) != cudaSuccess || cudaMalloc(&target, 32) != cudaSuccess ||
      cudaMemset(b, 0, static_cast<size_t>(c.kWrN) * kWrK) != cudaSuccess || cudaMemset(target, 0xff, 32) != cudaSuccess) {
    return 1;
  }
  const uint8_t key[32] = {1, 2, 3};
  if (xk_native_set_job(key, key, b, static_cast<int>(c.kWrM), static_cast<int>(c.kWrN), 4096, nullptr) != 1 ||
      xk_native_set_target(target, nullptr) != 1) {
    return 1;
  }
  auto collect = [](int slot) {
    std::vector<XkCandidate> out(4);
    const int count = xk_native_collect(slot, out.data(), nullptr, 4);
    std::printf("collect %d row %d col %d code %u\n", count, out[0].row, out[0].col, out[0].code);
  };
  std::printf("launch %d\n", xk_native_launch(0, 0));
  for (int i = 1; i < batches; ++i) {
    std::printf("launch %d\n", xk_native_launch(i & 1, 2ull * static_cast<uint64_t>(i)));
    collect((i - 1) & 1);
  }
  collect((batches - 1) & 1);
  return 0;
}
