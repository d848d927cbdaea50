// The xk native benchmark (xk_native_tools.h): kernels 0, 1 and 3 of the
// native batch on synthetic inputs, timed over `iters` batches.
//
// Every buffer is sized for what the kernels read and write: each lane's plane
// is rows x 4096, B is columns x 4096, and the per-lane tails, hasher records
// and lane count of kernel 1 follow the batch.

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <numeric>
#include <vector>

#include "xk/xk_kernel_params.h"
#include "xk/xk_native_tools.h"
#include "xk/xk_runtime_kernels.h"
#include "xk/xk_sizes.h"
#include "xk/xk_tool_driver.h"

namespace korvane {
namespace {

constexpr int64_t kBenchSize = 16384;  // rows of A and of B unless TOVIN_XK_M / TOVIN_XK_N say otherwise
constexpr uint64_t kBenchFillSeed = 40503;
constexpr uint64_t kRecordBytes = 1912;

double monotonic_seconds() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

struct BenchBuffers {
  CUdeviceptr A = 0, B = 0, b6 = 0, b10 = 0, b11 = 0, b13 = 0, b14 = 0, b15 = 0, b16 = 0, b17 = 0, b18 = 0,
              b19 = 0, b20 = 0, b21 = 0;
};

bool allocate(BenchBuffers& b, size_t batch, size_t plane, size_t b_bytes) {
  return xk_tool_alloc(b.A, batch * plane, "cuMemAlloc(&A, (size_t)batch * PLANE)", __LINE__) &&
         xk_tool_alloc(b.B, b_bytes, "cuMemAlloc(&B, PLANE)", __LINE__) &&
         xk_tool_alloc(b.b6, batch * 16, "cuMemAlloc(&b6, 0x400)", __LINE__) &&
         xk_tool_alloc(b.b10, 0x20, "cuMemAlloc(&b10, 0x20)", __LINE__) &&
         xk_tool_alloc(b.b11, batch * kRecordBytes, "cuMemAlloc(&b11, SCR)", __LINE__) &&
         xk_tool_alloc(b.b13, batch * kRecordBytes, "cuMemAlloc(&b13, SCR)", __LINE__) &&
         xk_tool_alloc(b.b14, 0x10000, "cuMemAlloc(&b14, 0x10000)", __LINE__) &&
         xk_tool_alloc(b.b15, 0x10000, "cuMemAlloc(&b15, 0x10000)", __LINE__) &&
         xk_tool_alloc(b.b16, 0x20, "cuMemAlloc(&b16, 0x20)", __LINE__) &&
         xk_tool_alloc(b.b17, batch * 32, "cuMemAlloc(&b17, (size_t)batch * 32)", __LINE__) &&
         xk_tool_alloc(b.b18, batch * 32, "cuMemAlloc(&b18, (size_t)batch * 32)", __LINE__) &&
         xk_tool_alloc(b.b19, 0x4, "cuMemAlloc(&b19, 0x4)", __LINE__) &&
         xk_tool_alloc(b.b20, 0x4000, "cuMemAlloc(&b20, 0x4000)", __LINE__) &&
         xk_tool_alloc(b.b21, 0x4000, "cuMemAlloc(&b21, 0x4000)", __LINE__);
}

void set(CUdeviceptr at, unsigned char value, size_t bytes) {
  (void)xk_driver_call(&CudaDriverApi::cuMemsetD8, at, value, bytes);
}

// The identity tables, the benchmark seed (byte i = 1 + 7i) and target (the
// 256-bit value 1).
bool upload_constants(const BenchBuffers& b) {
  std::vector<uint32_t> ident(16384);
  std::iota(ident.begin(), ident.end(), 0u);
  uint8_t seed[32];
  uint8_t tgt[32] = {1};
  for (int i = 0; i < 32; ++i) seed[i] = static_cast<uint8_t>(1 + 7 * i);
  return XK_DRV(xk_driver_call(&CudaDriverApi::cuMemcpyHtoD, b.b14, static_cast<const void*>(ident.data()),
                               size_t{0x10000}),
                "cuMemcpyHtoD(b14, ident.data(), 0x10000)") &&
         XK_DRV(xk_driver_call(&CudaDriverApi::cuMemcpyHtoD, b.b15, static_cast<const void*>(ident.data()),
                               size_t{0x10000}),
                "cuMemcpyHtoD(b15, ident.data(), 0x10000)") &&
         XK_DRV(xk_driver_call(&CudaDriverApi::cuMemcpyHtoD, b.b10, static_cast<const void*>(seed), size_t{32}),
                "cuMemcpyHtoD(b10, seed, 32)") &&
         XK_DRV(xk_driver_call(&CudaDriverApi::cuMemcpyHtoD, b.b16, static_cast<const void*>(tgt), size_t{32}),
                "cuMemcpyHtoD(b16, tgt, 32)");
}

struct BenchKernels {
  CUfunction q0 = nullptr, q1 = nullptr, q3 = nullptr;
  SeedKernelParams p0{};
  PlaneKernelParams p1{};
  SearchKernelParams p3{};
  uint32_t batch = 0;
  uint32_t rows = 0;
  uint32_t cols = 0;
};

// One batch: kernel 0, kernel 1, the hit count cleared, kernel 3.
bool run_batch(BenchKernels& k, const BenchBuffers& b, uint64_t nonce_base) {
  k.p0.nonce_base = nonce_base;
  void* a0[] = {&k.p0.lane_scratch, &k.p0.input,   &k.p0.lane_states, &k.p0.nonce_step, &k.p0.lanes,
                &k.p0.nonce_base,   &k.p0.b_seeds, &k.p0.a_seeds,     &k.p0.tails};
  void* a1[] = {&k.p1.a_seeds,   &k.p1.tails,      &k.p1.tail_bytes, &k.p1.lanes,      &k.p1.rows,
                &k.p1.row_table, &k.p1.plane_rows, &k.p1.planes,     &k.p1.plane_bytes};
  void* a3[] = {&k.p3.planes, &k.p3.b,          &k.p3.row_table, &k.p3.row_units, &k.p3.col_table, &k.p3.col_units,
                &k.p3.seeds,  &k.p3.seed_count, &k.p3.target,    &k.p3.hit_count, &k.p3.hit_lanes, &k.p3.hit_codes};
  if (!XK_DRV(xk_launch_kernel(k.q0, dim3(1, 1, 1), 128, nullptr, a0), "cuLaunchKernel(q0, 1, 1, 1, 128, 1, 1, 0, 0, a0, 0)") ||
      !XK_DRV(xk_launch_kernel(k.q1, dim3(k.rows / 128, k.batch, 1), 64, nullptr, a1),
              "cuLaunchKernel(q1, 128, 64, 1, 64, 1, 1, 0, 0, a1, 0)")) {
    return false;
  }
  set(b.b19, 0, 4);
  return XK_DRV(xk_launch_kernel(k.q3, dim3(k.rows / 128, k.cols / 256, k.batch), 512, nullptr, a3),
                "cuLaunchKernel(q3, 128, 64, batch, 512, 1, 1, 0, 0, a3, 0)");
}

int64_t bench_size(const char* variable, int64_t otherwise) {
  const int64_t from_env = xk_size_from_env(variable);
  return from_env > 0 ? from_env : otherwise;
}

}  // namespace

int xk_native_bench(int32_t iters, int32_t batch) {
  if (iters < 1) iters = 40;
  if (batch < 1) batch = 64;
  const int64_t rows = bench_size("TOVIN_XK_M", kBenchSize);
  const int64_t cols = bench_size("TOVIN_XK_N", rows);
  const size_t plane = static_cast<size_t>(rows) * kWrK;
  const size_t b_bytes = static_cast<size_t>(cols) * kWrK;

  XkToolDevice device;
  BenchKernels k;
  BenchBuffers b;
  if (!start_xk_tool(device) ||
      !xk_tool_kernel(device, k.q0, 0, "cuModuleGetFunction(&q0, mod, xk_kfn(0))", __LINE__) ||
      !xk_tool_kernel(device, k.q1, 1, "cuModuleGetFunction(&q1, mod, xk_kfn(1))", __LINE__) ||
      !xk_tool_kernel(device, k.q3, 3, "cuModuleGetFunction(&q3, mod, xk_kfn(3))", __LINE__) ||
      !allocate(b, static_cast<size_t>(batch), plane, b_bytes) || !upload_constants(b)) {
    return 1;
  }
  set(b.A, 0, static_cast<size_t>(batch) * plane);
  set(b.B, 0, b_bytes);
  if (std::getenv("TOVIN_XK_ZEROB") == nullptr) {
    (void)launch_xk_kf(reinterpret_cast<int8_t*>(b.B), static_cast<int64_t>(b_bytes), kBenchFillSeed, dim3(131072),
                       dim3(256), nullptr);
    (void)cudaDeviceSynchronize();
  }
  set(b.b6, 0, static_cast<size_t>(batch) * 16);
  set(b.b11, 0, static_cast<size_t>(batch) * kRecordBytes);
  set(b.b13, 0, static_cast<size_t>(batch) * kRecordBytes);
  set(b.b17, 7, static_cast<size_t>(batch) * 32);
  set(b.b18, 7, static_cast<size_t>(batch) * 32);

  k.batch = static_cast<uint32_t>(batch);
  k.rows = static_cast<uint32_t>(rows);
  k.cols = static_cast<uint32_t>(cols);
  auto u8 = [](CUdeviceptr p) { return reinterpret_cast<uint8_t*>(p); };
  k.p0 = SeedKernelParams{u8(b.b13), u8(b.b10), u8(b.b11), 1, static_cast<uint64_t>(batch), 0, u8(b.b18), u8(b.b17),
                          u8(b.b6)};
  k.p1 = PlaneKernelParams{u8(b.b17), u8(b.b6), 16, k.batch, k.rows, reinterpret_cast<const int32_t*>(b.b14),
                           static_cast<uint64_t>(rows), reinterpret_cast<int8_t*>(b.A), plane};
  k.p3 = SearchKernelParams{reinterpret_cast<const int8_t*>(b.A), reinterpret_cast<const int8_t*>(b.B),
                            reinterpret_cast<const int32_t*>(b.b14), static_cast<uint64_t>(rows / 16),
                            reinterpret_cast<const int32_t*>(b.b15), static_cast<uint64_t>(cols / 16),
                            u8(b.b17), static_cast<uint64_t>(batch), reinterpret_cast<const uint32_t*>(b.b16),
                            reinterpret_cast<uint32_t*>(b.b19), reinterpret_cast<uint32_t*>(b.b20),
                            reinterpret_cast<uint32_t*>(b.b21)};

  if (!run_batch(k, b, 0) || !XK_DRV(xk_driver_call(&CudaDriverApi::cuCtxSynchronize), "cuCtxSynchronize()")) {
    return 1;
  }
  const double start = monotonic_seconds();
  for (int32_t it = 0; it < iters; ++it) {
    if (!run_batch(k, b, static_cast<uint64_t>(it) * static_cast<uint64_t>(batch))) return 1;
  }
  if (!XK_DRV(xk_driver_call(&CudaDriverApi::cuCtxSynchronize), "cuCtxSynchronize()")) return 1;
  const double s = monotonic_seconds() - start;
  const double macs = static_cast<double>(iters) * batch * static_cast<double>(rows) * static_cast<double>(cols) *
                      static_cast<double>(kWrK);
  std::printf("[xk] native-bench %s: k0->k1->k2 batch=%d iters=%d  %.3fs  %.1f TMAC/s  (%.3f ms/nonce)\n",
              device.name.data(), batch, iters, s, macs / s / 1e12, s / iters / batch * 1000);
  return 0;
}

}  // namespace korvane
