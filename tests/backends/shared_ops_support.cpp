#include "shared_ops_support.h"

#include "backends/blackwell_native_mining_kernel.h"
#include "backends/headless_common.h"
#include "backends/plain_shared_ops.h"
#include "backends/tensor_core_shared_ops.h"

#if defined(KORVANE_CPU_DEVICE)
#include "korvane_sim/control.h"
#endif

namespace korvane::test {

const std::vector<SharedOpsBackend>& shared_ops_backends() {
  static const std::vector<SharedOpsBackend> backends = {
      {&volta_sm70_backend, false, false, 4096, 0, 0, 128, {70, 75, 80, 86, 89, 90, 120},
       tovin_headless_common_sparse_noise},
      {&turing_sm75_backend, true, false, 512, 64, 128, 128, {75}, tovin_turing_apply_sparse_noise},
      {&ampere_sm8x_backend, true, true, 512, 64, 128, 128, {86, 80, 89, 90, 120}, tovin_ampere_apply_sparse_noise},
      {&cmp170hx_sm80_backend, true, true, 512, 128, 128, 128, {80, 86, 89, 90, 120},
       tovin_cmp170hx_apply_sparse_noise},
      {&cmp170hx_dp2a_int_backend, false, false, 4096, 0, 0, 128, {80, 86, 89, 90, 120},
       tovin_cmp170hx_dp2a_sparse_noise},
      {&cmp170hx_scalar_int_backend, false, false, 4096, 0, 0, 128, {80, 86, 89, 90, 120},
       tovin_cmp170hx_scalar_sparse_noise},
      {&ada_sm89_backend, true, true, 4096, 128, 256, 256, {89, 80, 86, 90, 120}, tovin_ada_apply_sparse_noise},
      {&blackwell_sm120_backend, true, true, 4096, 128, 256, 256, {120, 90}, tovin_blackwell_apply_sparse_noise},
      {&blackwell_native_sm120_backend, true, true, 4096, 128, 256, 256, {120},
       tovin_blackwell_native_apply_sparse_noise},
  };
  return backends;
}

std::vector<int8_t> pattern_bytes(size_t count, int salt) {
  std::vector<int8_t> v(count);
  for (size_t i = 0; i < count; ++i) v[i] = static_cast<int8_t>((i * 7 + salt) % 251 - 125);
  return v;
}

std::vector<int32_t> reference_product(const std::vector<int8_t>& a, const std::vector<int8_t>& b, int tile_m,
                                       int tile_n, int k) {
  std::vector<int32_t> c(static_cast<size_t>(tile_m) * tile_n);
  for (int i = 0; i < tile_m; ++i) {
    for (int j = 0; j < tile_n; ++j) {
      int32_t sum = 0;
      for (int x = 0; x < k; ++x) sum += a[static_cast<size_t>(i) * k + x] * b[static_cast<size_t>(j) * k + x];
      c[static_cast<size_t>(i) * tile_n + j] = sum;
    }
  }
  return c;
}

CoordinateDump run_coordinate_dump(const MiningBackend& backend) {
  DeviceArray<uint16_t> rows(1024 * 256), cols(1024 * 256);
  DeviceArray<int32_t> meta(2);
  rows.fill_bytes(0xff);
  cols.fill_bytes(0xff);
  meta.fill_bytes(0);
  CoordinateDump dump;
  dump.result = backend.dump_headless_coords(rows.get(), cols.get(), meta.get(), nullptr);
  EXPECT_EQ(cudaStreamSynchronize(nullptr), cudaSuccess);
  dump.rows = rows.download();
  dump.cols = cols.download();
  dump.meta = meta.download();
  return dump;
}

bool on_device(const std::vector<int>& archs, const std::function<void()>& body) {
#if defined(KORVANE_CPU_DEVICE)
  sim::ScopedState restore;
  sim::set_devices({sim::device_spec(archs.front() / 10, archs.front() % 10)});
  body();
  return true;
#else
  cudaDeviceProp prop{};
  if (cudaGetDeviceProperties(&prop, 0) != cudaSuccess) return false;
  for (int arch : archs) {
    if (arch == prop.major * 10 + prop.minor) {
      body();
      return true;
    }
  }
  return false;
#endif
}

}  // namespace korvane::test
