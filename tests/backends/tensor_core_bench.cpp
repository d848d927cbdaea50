// Speed of the CPU device on tensor-core code: the debug GEMM tile of
// ampere_sm8x (cp.async stages, ldmatrix, mma.sync m16n8k32 through CuTe),
// 128 x 128 x 4096 int8, on 2 host threads. Prints its figures; the result
// is checked against the CPU product. Not a test: CPU timings vary.

#include <cuda_runtime.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "backends/tensor_core_shared_ops.h"
#include "korvane_sim/control.h"

namespace {

constexpr int kTile = 128;
constexpr int kDepth = 4096;

template <class T>
T* device_copy(const std::vector<T>& host) {
  T* p = nullptr;
  if (cudaMalloc(reinterpret_cast<void**>(&p), host.size() * sizeof(T)) != cudaSuccess ||
      cudaMemcpy(p, host.data(), host.size() * sizeof(T), cudaMemcpyHostToDevice) != cudaSuccess) {
    std::fprintf(stderr, "tensor_core_bench: device allocation failed\n");
    std::exit(1);
  }
  return p;
}

}  // namespace

int main() {
  korvane::sim::set_devices({korvane::sim::device_spec(8, 6)});
  korvane::sim::set_host_threads(2);
  std::vector<int8_t> a(size_t{kTile} * kDepth), b(size_t{kTile} * kDepth);
  for (size_t i = 0; i < a.size(); ++i) {
    a[i] = static_cast<int8_t>((i * 7 + 1) % 251 - 125);
    b[i] = static_cast<int8_t>((i * 13 + 2) % 251 - 125);
  }
  int8_t* d_a = device_copy(a);
  int8_t* d_b = device_copy(b);
  int32_t* d_c = device_copy(std::vector<int32_t>(kTile * kTile));
  int32_t* d_counts = device_copy(std::vector<int32_t>(kTile * kTile));

  const auto start = std::chrono::steady_clock::now();
  const int rc = korvane::tovin_ampere_debug_gemm_tile(d_a, d_b, d_c, d_counts, kTile, kTile, kDepth, nullptr);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (rc != 0 || cudaDeviceSynchronize() != cudaSuccess) {
    std::fprintf(stderr, "tensor_core_bench: the tile failed (%d)\n", rc);
    return 1;
  }

  std::vector<int32_t> c(kTile * kTile);
  cudaMemcpy(c.data(), d_c, c.size() * sizeof(int32_t), cudaMemcpyDeviceToHost);
  for (int i = 0; i < kTile; ++i) {
    for (int j = 0; j < kTile; ++j) {
      int32_t sum = 0;
      for (int k = 0; k < kDepth; ++k) sum += a[size_t{1} * i * kDepth + k] * b[size_t{1} * j * kDepth + k];
      if (c[i * kTile + j] != sum) {
        std::fprintf(stderr, "tensor_core_bench: cell (%d, %d) is %d, the product %d\n", i, j, c[i * kTile + j], sum);
        return 1;
      }
    }
  }
  const double macs = double{kTile} * kTile * kDepth;
  const double instructions = macs / (16 * 8 * 32);
  std::printf("CPU device, 2 host threads: one %d x %d x %d int8 tile (ampere_sm8x debug GEMM, m16n8k32) in %.3f s\n",
              kTile, kTile, kDepth, seconds);
  std::printf("  %.0f mma.sync per second, %.1f M int8 multiply-adds per second\n", instructions / seconds,
              macs / seconds / 1e6);
  cudaFree(d_a);
  cudaFree(d_b);
  cudaFree(d_c);
  cudaFree(d_counts);
  return 0;
}
