// Native batch search: allocation, the job and its target, and the two
// inspection operations (xk_native.h).

#include "xk/xk_native.h"

#include <cstdio>
#include <cstdlib>
#include <span>
#include <stdexcept>
#include <vector>

#include "xk/host_blake3_hasher.h"
#include "xk/xk_context.h"
#include "xk/xk_error_lines.h"
#include "xk/xk_module.h"
#include "xk/xk_runtime_kernels.h"
#include "xk/xk_runtime_search.h"

namespace korvane {
namespace {

bool allocate_slot(XkContext& c, int s, int batch) {
  if (!XK_RT(cudaMalloc(&c.g_nA[s], static_cast<size_t>(batch) * c.kWrM * kWrK),
             "cudaMalloc(&g_nA[s], (size_t)batch * kWrM * kWrK)") ||
      !XK_DRV(xk_driver_call(&CudaDriverApi::cuMemAlloc, &c.g_n17[s], static_cast<size_t>(batch) * 32),
              "cuMemAlloc(&g_n17[s], (size_t)batch * 32)") ||
      !XK_DRV(xk_driver_call(&CudaDriverApi::cuMemAlloc, &c.g_n6[s], static_cast<size_t>(batch) * 16),
              "cuMemAlloc(&g_n6[s], (std::size_t)batch * 16)") ||
      !XK_DRV(xk_driver_call(&CudaDriverApi::cuMemAlloc, &c.g_n19[s], size_t{0x4}), "cuMemAlloc(&g_n19[s], 0x4)") ||
      !XK_DRV(xk_driver_call(&CudaDriverApi::cuMemAlloc, &c.g_n20[s], size_t{0x4000}),
              "cuMemAlloc(&g_n20[s], 0x4000)") ||
      !XK_DRV(xk_driver_call(&CudaDriverApi::cuMemAlloc, &c.g_n21[s], size_t{0x4000}),
              "cuMemAlloc(&g_n21[s], 0x4000)")) {
    return false;
  }
  (void)xk_driver_call(&CudaDriverApi::cuMemsetD8, c.g_n6[s], static_cast<unsigned char>(0),
                       static_cast<size_t>(batch) * 16);
  if (!XK_RT(cudaStreamCreateWithFlags(&c.g_nstream[s], cudaStreamNonBlocking),
             "cudaStreamCreateWithFlags(&g_nstream[s], cudaStreamNonBlocking)") ||
      !XK_RT(cudaEventCreateWithFlags(&c.g_nevent[s], cudaEventDisableTiming | cudaEventBlockingSync),
             "cudaEventCreateWithFlags(&g_nevent[s], cudaEventDisableTiming | cudaEventBlockingSync)")) {
    return false;
  }
  if (c.g_profile == -1) c.g_profile = std::getenv("TOVIN_XK_PROFILE") != nullptr ? 1 : 0;
  if (c.g_profile == 1) {
    return XK_RT(cudaEventCreate(&c.g_pf_a[s]), "cudaEventCreate(&g_pf_a[s])") &&
           XK_RT(cudaEventCreate(&c.g_pf_b[s]), "cudaEventCreate(&g_pf_b[s])") &&
           XK_RT(cudaEventCreate(&c.g_pf_c[s]), "cudaEventCreate(&g_pf_c[s])");
  }
  return true;
}

bool allocate_shared(XkContext& c, int batch) {
  const size_t scr = static_cast<size_t>(batch) * xk_blake3::kRecordBytes;
  if (!XK_DRV(xk_driver_call(&CudaDriverApi::cuMemAlloc, &c.g_nb11, scr), "cuMemAlloc(&g_nb11, SCR)") ||
      !XK_DRV(xk_driver_call(&CudaDriverApi::cuMemAlloc, &c.g_nb13, scr), "cuMemAlloc(&g_nb13, SCR)") ||
      !XK_DRV(xk_driver_call(&CudaDriverApi::cuMemAlloc, &c.g_nb18, static_cast<size_t>(batch) * 32),
              "cuMemAlloc(&g_nb18, (size_t)batch * 32)") ||
      !XK_DRV(xk_driver_call(&CudaDriverApi::cuMemAlloc, &c.g_nb10, size_t{0x20}), "cuMemAlloc(&g_nb10, 0x20)") ||
      !XK_DRV(xk_driver_call(&CudaDriverApi::cuMemAlloc, &c.g_n16, size_t{0x20}), "cuMemAlloc(&g_n16, 0x20)")) {
    return false;
  }
  (void)xk_driver_call(&CudaDriverApi::cuMemsetD8, c.g_nb13, static_cast<unsigned char>(0), scr);
  (void)xk_driver_call(&CudaDriverApi::cuMemsetD8, c.g_nb10, static_cast<unsigned char>(0), size_t{0x20});
  return XK_RT(cudaMallocHost(&c.g_h_count, 4), "cudaMallocHost(&g_h_count, 4)") &&
         XK_RT(cudaMallocHost(&c.g_h_lane, 0x4000), "cudaMallocHost(&g_h_lane, 0x4000)") &&
         XK_RT(cudaMallocHost(&c.g_h_code, 0x4000), "cudaMallocHost(&g_h_code, 0x4000)") &&
         XK_RT(cudaMallocHost(&c.g_h_buf6, static_cast<size_t>(batch) * 16),
               "cudaMallocHost(&g_h_buf6, (std::size_t)batch * 16)");
}

}  // namespace

int xk_native_alloc(int batch) {
  XkContext& c = xk_context();
  c.g_native_batch = batch <= 0 ? 64 : batch;
  batch = c.g_native_batch;
  if (!XK_DRV(xk_driver_call(&CudaDriverApi::cuModuleGetFunction, &c.g_k0, c.g_mod, xk_kfn(0)),
              "cuModuleGetFunction(&g_k0, g_mod, xk_kfn(0))") ||
      !XK_DRV(xk_driver_call(&CudaDriverApi::cuModuleGetFunction, &c.g_k1, c.g_mod, xk_kfn(1)),
              "cuModuleGetFunction(&g_k1, g_mod, xk_kfn(1))")) {
    return 0;
  }
  for (int s = 0; s < 2; ++s) {
    if (!allocate_slot(c, s, batch)) return 0;
  }
  if (!allocate_shared(c, batch)) return 0;
  c.g_native_ready = 1;
  return 1;
}

int xk_native_init(int batch) {
  if (xk_context().g_native_ready) return 1;
  return xk_init() && xk_native_alloc(batch) ? 1 : 0;
}

int xk_native_set_job(const uint8_t* job_key, const uint8_t* b_noise_seed, const int8_t* b_noised, int m, int n,
                      int k, cudaStream_t stream) {
  XkContext& c = xk_context();
  if (!c.g_native_ready && !(xk_init() && xk_native_alloc(c.g_native_batch))) return -1;
  if (!xk_operands_fit(m, n, k)) return -1;
  const int batch = c.g_native_batch;
  const int64_t total = static_cast<int64_t>(m) * k;
  if (total < 16) throw std::length_error("xk native: m*k below the 16-byte tail");
  const size_t prefix = static_cast<size_t>(total - 16);
  if (c.g_zero_prefix.size() < prefix) c.g_zero_prefix.resize(prefix, 0);
  std::vector<uint8_t> b11(static_cast<size_t>(batch) * xk_blake3::kRecordBytes, 0);
  export_lane_hasher_states(c.g_zero_prefix.data(), prefix, std::span<const uint8_t, 32>(job_key, 32), b11.data(),
                            batch);
  if (!XK_DRV(xk_driver_call(&CudaDriverApi::cuMemcpyHtoD, c.g_nb11, static_cast<const void*>(b11.data()),
                             static_cast<size_t>(batch) * xk_blake3::kRecordBytes),
              "cuMemcpyHtoD(g_nb11, b11.data(), (size_t)batch * 1912)")) {
    return -1;
  }
  std::vector<uint8_t> b18(static_cast<size_t>(batch) * 32);
  for (int l = 0; l < batch; ++l) std::copy(b_noise_seed, b_noise_seed + 32, b18.begin() + 32 * l);
  if (!XK_DRV(xk_driver_call(&CudaDriverApi::cuMemcpyHtoD, c.g_nb18, static_cast<const void*>(b18.data()),
                             static_cast<size_t>(batch) * 32),
              "cuMemcpyHtoD(g_nb18, b18.data(), (size_t)batch * 32)")) {
    return -1;
  }
  // A B' that could not be laid out would leave the last job's B in the search.
  if (!XK_RT(launch_xk_kb(b_noised, c.g_B, n, k, stream), "xk_kb(b_noised, g_B, n, k)")) return -1;
  return XK_RT(cudaStreamSynchronize(stream), "cudaStreamSynchronize(stream)") ? 1 : -1;
}

int xk_native_set_target(const uint32_t* pow_target_dev, cudaStream_t stream) {
  XkContext& c = xk_context();
  if (!c.g_native_ready) return -1;
  const bool ok = XK_RT(cudaMemcpyAsync(reinterpret_cast<void*>(c.g_n16), pow_target_dev, 32,
                                        cudaMemcpyDeviceToDevice, stream),
                        "cudaMemcpyAsync((void*)g_n16, pow_target_dev, 32, cudaMemcpyDeviceToDevice, stream)") &&
                  XK_RT(cudaStreamSynchronize(stream), "cudaStreamSynchronize(stream)");
  return ok ? 1 : -1;
}

int xk_native_lane_seed(int slot, int lane, uint8_t* out) {
  XkContext& c = xk_context();
  if (!c.g_native_ready) return 0;
  const uint8_t* seeds = reinterpret_cast<const uint8_t*>(c.g_n17[slot & 1]);
  return XK_RT(cudaMemcpy(out, seeds + 32 * static_cast<int64_t>(lane), 32, cudaMemcpyDeviceToHost),
               "cudaMemcpy(out, g_n17[slot] + 32 * lane, 32, cudaMemcpyDeviceToHost)")
             ? 1
             : -1;
}

int xk_dump_plane(int slot, int lane, const uint64_t* offsets, int count, int width, uint8_t* out) {
  XkContext& c = xk_context();
  if (!c.g_native_ready) return 0;
  const size_t bytes = static_cast<size_t>(count > 0 ? count : 0) * static_cast<size_t>(width > 0 ? width : 0);
  if (bytes == 0) return 1;
  uint64_t* d_offsets = nullptr;
  int8_t* d_out = nullptr;
  (void)cudaMalloc(&d_offsets, static_cast<size_t>(count) * 8);
  (void)cudaMalloc(&d_out, bytes);
  (void)cudaMemcpy(d_offsets, offsets, static_cast<size_t>(count) * 8, cudaMemcpyHostToDevice);
  const int8_t* plane = c.g_nA[slot & 1] + static_cast<int64_t>(lane) * c.kWrM * kWrK;
  (void)launch_xk_ku(plane, d_out, d_offsets, count, width, nullptr);
  (void)cudaDeviceSynchronize();
  (void)cudaMemcpy(out, d_out, bytes, cudaMemcpyDeviceToHost);
  (void)cudaFree(d_offsets);
  (void)cudaFree(d_out);
  return 1;
}

}  // namespace korvane
