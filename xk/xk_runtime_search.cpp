#include "xk/xk_runtime_search.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <vector>

#include "xk/xk_context.h"
#include "xk/xk_error_lines.h"
#include "xk/xk_kernel_params.h"
#include "xk/xk_module.h"
#include "xk/xk_runtime_kernels.h"

namespace korvane {
namespace {

constexpr size_t kIdentityEntries = 16384;
constexpr unsigned kSearchThreadsPerBlock = 512;

// The runtime buffers of xk_init, in allocation order.
bool allocate_runtime_buffers(XkContext& c) {
  return XK_RT(cudaMalloc(&c.g_A, static_cast<size_t>(c.kWrM) * kWrK), "cudaMalloc(&g_A, (size_t)kWrM * kWrK)") &&
         XK_RT(cudaMalloc(&c.g_B, static_cast<size_t>(c.kWrN) * kWrK), "cudaMalloc(&g_B, (size_t)kWrN * kWrK)") &&
         XK_RT(cudaMalloc(&c.g_buf14, 0x10000), "cudaMalloc(&g_buf14, 0x10000)") &&
         XK_RT(cudaMalloc(&c.g_buf15, 0x10000), "cudaMalloc(&g_buf15, 0x10000)") &&
         XK_RT(cudaMalloc(&c.g_buf16, 0x20), "cudaMalloc(&g_buf16, 0x20)") &&
         XK_RT(cudaMalloc(&c.g_buf17, 0x800), "cudaMalloc(&g_buf17, 0x800)") &&
         XK_RT(cudaMalloc(&c.g_buf19, 0x4), "cudaMalloc(&g_buf19, 0x4)") &&
         XK_RT(cudaMalloc(&c.g_buf20, 0x4000), "cudaMalloc(&g_buf20, 0x4000)") &&
         XK_RT(cudaMalloc(&c.g_buf21, 0x4000), "cudaMalloc(&g_buf21, 0x4000)");
}

bool upload_identity_tables(XkContext& c) {
  std::vector<int32_t> ident(kIdentityEntries);
  std::iota(ident.begin(), ident.end(), 0);
  return XK_RT(cudaMemcpy(c.g_buf14, ident.data(), 0x10000, cudaMemcpyHostToDevice),
               "cudaMemcpy(g_buf14, ident.data(), 0x10000, cudaMemcpyHostToDevice)") &&
         XK_RT(cudaMemcpy(c.g_buf15, ident.data(), 0x10000, cudaMemcpyHostToDevice),
               "cudaMemcpy(g_buf15, ident.data(), 0x10000, cudaMemcpyHostToDevice)");
}

bool init_steps(XkContext& c) {
  if (!XK_DRV(xk_load_module(&c.g_mod), "xk_load_module(&g_mod)")) return false;
  if (!XK_DRV(xk_driver_call(&CudaDriverApi::cuModuleGetFunction, &c.g_k3, c.g_mod, xk_kfn(3)),
              "cuModuleGetFunction(&g_k3, g_mod, xk_kfn(3))")) {
    return false;
  }
  return allocate_runtime_buffers(c) && upload_identity_tables(c);
}

// Steps 2 to 5 of every enqueue: seed, target, cleared hits, the search over
// the operands the context has: (kWrM / 128) x (kWrN / 256) blocks.
int enqueue_search(XkContext& c, const uint8_t* commit_a_dev, const uint32_t* pow_target_dev, cudaStream_t stream) {
  if (!XK_RT(cudaMemcpyAsync(c.g_buf17, commit_a_dev, 32, cudaMemcpyDeviceToDevice, stream),
             "cudaMemcpyAsync(g_buf17, commit_a_dev, 32, cudaMemcpyDeviceToDevice, stream)") ||
      !XK_RT(cudaMemcpyAsync(c.g_buf16, pow_target_dev, 32, cudaMemcpyDeviceToDevice, stream),
             "cudaMemcpyAsync(g_buf16, pow_target_dev, 32, cudaMemcpyDeviceToDevice, stream)") ||
      !XK_RT(cudaMemsetAsync(c.g_buf19, 0, 4, stream), "cudaMemsetAsync(g_buf19, 0, 4, stream)") ||
      !XK_RT(cudaMemsetAsync(c.g_buf20, 0, 0x4000, stream), "cudaMemsetAsync(g_buf20, 0, 0x4000, stream)") ||
      !XK_RT(cudaMemsetAsync(c.g_buf21, 0, 0x4000, stream), "cudaMemsetAsync(g_buf21, 0, 0x4000, stream)")) {
    return -1;
  }
  SearchKernelParams p{c.g_A,     c.g_B,     c.g_buf14, static_cast<uint64_t>(c.kWrM / 16), c.g_buf15,
                       static_cast<uint64_t>(c.kWrN / 16), c.g_buf17, 64, c.g_buf16, c.g_buf19, c.g_buf20,
                       c.g_buf21};
  void* args[] = {&p.planes, &p.b,          &p.row_table, &p.row_units, &p.col_table, &p.col_units,
                  &p.seeds,  &p.seed_count, &p.target,    &p.hit_count, &p.hit_lanes,  &p.hit_codes};
  const bool launched =
      XK_DRV(xk_launch_kernel(c.g_k3, dim3(static_cast<unsigned>(c.kWrM / 128), static_cast<unsigned>(c.kWrN / 256), 1),
                              kSearchThreadsPerBlock, stream, args),
             "cuLaunchKernel(g_k3, (unsigned)(kWrM / 128), (unsigned)(kWrN / 256), 1, 512, 1, 1, 0, "
             "(CUstream)stream, args, nullptr)");
  return launched ? 1 : -1;
}

bool synchronize(cudaStream_t stream) { return XK_RT(cudaStreamSynchronize(stream), "cudaStreamSynchronize(stream)"); }

}  // namespace

int xk_init() {
  XkContext& c = xk_context();
  if (c.g_init_done) return 1;
  if (c.g_init_failed) return 0;
  c.kWrM = xk_m();
  c.kWrN = xk_n();
  c.g_raw_launch = xk_sm120_enabled(-1);
  (void)cudaFree(nullptr);  // makes the device's primary context current for the driver
  (void)xk_write_module_size(false, c.kWrM);
  (void)xk_write_module_size(true, c.kWrN);
  if (!init_steps(c)) {
    c.g_init_failed = 1;
    return 0;
  }
  c.g_init_done = 1;
  std::fprintf(stderr, "[xk] initialized (%s)\n", std::getenv("TOVIN_XK_CUBIN") != nullptr ? "file" : "builtin");
  return 1;
}

bool xk_ok() { return xk_context().g_init_failed == 0; }

namespace {

// Step 1 of an enqueue (the operands into g_A and g_B), then the search. A
// relayout that cannot launch fails the enqueue: the search would otherwise
// run on the operands of an earlier attempt.
template <class Relayout>
int enqueue_with(int m, int n, int k, const Relayout& relayout, const uint8_t* commit_a_dev,
                 const uint32_t* pow_target_dev, cudaStream_t stream) {
  if (!xk_operands_fit(m, n, k)) return -1;
  XkContext& c = xk_context();
  if (!relayout(c)) return -1;
  return enqueue_search(c, commit_a_dev, pow_target_dev, stream);
}

}  // namespace

int xk_enqueue_raw(const int8_t* a_noised, const int8_t* b_noised, int m, int n, int k, const uint8_t* commit_a_dev,
                   const uint32_t* pow_target_dev, cudaStream_t stream) {
  const auto relayout = [&](XkContext& c) {
    return XK_RT(launch_xk_ka(a_noised, c.g_A, m, k, stream), "xk_ka(a_noised, g_A, m, k)") &&
           XK_RT(launch_xk_kb(b_noised, c.g_B, n, k, stream), "xk_kb(b_noised, g_B, n, k)");
  };
  return enqueue_with(m, n, k, relayout, commit_a_dev, pow_target_dev, stream);
}

int xk_enqueue_fused(const int8_t* a, const int8_t* b, const int8_t* a_left, const int8_t* b_left,
                     const int16_t* a_idx0, const int16_t* a_idx1, const int16_t* b_idx0, const int16_t* b_idx1, int m,
                     int n, int k, int rank, const uint8_t* commit_a_dev, const uint32_t* pow_target_dev,
                     cudaStream_t stream) {
  const auto relayout = [&](XkContext& c) {
    return XK_RT(launch_xk_kaf(a, a_left, a_idx0, a_idx1, c.g_A, m, k, rank, stream),
                 "xk_kaf(a, a_left, a_idx0, a_idx1, g_A, m, k, rank)") &&
           XK_RT(launch_xk_kbf(b, b_left, b_idx0, b_idx1, c.g_B, n, k, rank, stream),
                 "xk_kbf(b, b_left, b_idx0, b_idx1, g_B, n, k, rank)");
  };
  return enqueue_with(m, n, k, relayout, commit_a_dev, pow_target_dev, stream);
}

int xk_enqueue_generated(uint64_t seed_a, uint64_t seed_b, const int8_t* a_left, const int8_t* b_left,
                         const int16_t* a_idx0, const int16_t* a_idx1, const int16_t* b_idx0, const int16_t* b_idx1,
                         int m, int n, int k, int rank, const uint8_t* commit_a_dev, const uint32_t* pow_target_dev,
                         cudaStream_t stream) {
  const auto relayout = [&](XkContext& c) {
    return XK_RT(launch_xk_kag(seed_a, a_left, a_idx0, a_idx1, c.g_A, m, k, rank, stream),
                 "xk_kag(seed_a, a_left, a_idx0, a_idx1, g_A, m, k, rank)") &&
           XK_RT(launch_xk_kbg(seed_b, b_left, b_idx0, b_idx1, c.g_B, n, k, rank, stream),
                 "xk_kbg(seed_b, b_left, b_idx0, b_idx1, g_B, n, k, rank)");
  };
  return enqueue_with(m, n, k, relayout, commit_a_dev, pow_target_dev, stream);
}

// The context's buffers are sized once: operands of exactly its sizes only.
bool xk_operands_fit(int m, int n, int k) {
  const XkContext& c = xk_context();
  if (m == c.kWrM && n == c.kWrN && k == kWrK) return true;
  std::fprintf(stderr, "[xk] operands %dx%dx%d are not the xk sizes %lldx%lldx%lld\n", m, n, k,
               static_cast<long long>(c.kWrM), static_cast<long long>(c.kWrN), static_cast<long long>(kWrK));
  return false;
}

XkCandidate xk_decode_runtime_code(uint32_t code, int64_t columns) {
  const uint32_t q = static_cast<uint32_t>(columns) / 16;
  return XkCandidate{static_cast<int32_t>((code / q) * 16), static_cast<int32_t>((code % q) * 16), 0, 0};
}

int xk_read_hits(XkCandidate* out, int cap) {
  XkContext& c = xk_context();
  if (!c.g_init_done) return -1;
  uint32_t count = 0;
  if (!XK_RT(cudaMemcpy(&count, c.g_buf19, 4, cudaMemcpyDeviceToHost),
             "cudaMemcpy(&count, g_buf19, 4, cudaMemcpyDeviceToHost)")) {
    return -1;
  }
  // Never more than the device arrays hold, whatever the caller asks.
  const uint32_t n_out = std::min({count, static_cast<uint32_t>(std::max(cap, 0)), kXkHitCapacity});
  if (n_out == 0) return static_cast<int>(count);
  std::vector<uint32_t> cc(n_out);
  if (!XK_RT(cudaMemcpy(cc.data(), c.g_buf21, static_cast<size_t>(n_out) * 4, cudaMemcpyDeviceToHost),
             "cudaMemcpy(cc.data(), g_buf21, (size_t)n_out * 4, cudaMemcpyDeviceToHost)")) {
    return -1;
  }
  for (uint32_t i = 0; i < n_out; ++i) {
    const XkCandidate decoded = xk_decode_runtime_code(cc[i], c.kWrN);
    out[i].row = decoded.row;
    out[i].col = decoded.col;
  }
  return static_cast<int>(count);
}

int xk_launch_raw(const int8_t* a_noised, const int8_t* b_noised, int m, int n, int k, const uint8_t* commit_a_dev,
                  const uint32_t* pow_target_dev, cudaStream_t stream) {
  if (!xk_init()) return -1;
  return xk_enqueue_raw(a_noised, b_noised, m, n, k, commit_a_dev, pow_target_dev, stream);
}

int xk_launch_fused(const int8_t* a, const int8_t* b, const int8_t* a_left, const int8_t* b_left,
                    const int16_t* a_idx0, const int16_t* a_idx1, const int16_t* b_idx0, const int16_t* b_idx1, int m,
                    int n, int k, int rank, const uint8_t* commit_a_dev, const uint32_t* pow_target_dev,
                    cudaStream_t stream) {
  if (!xk_init()) return -1;
  return xk_enqueue_fused(a, b, a_left, b_left, a_idx0, a_idx1, b_idx0, b_idx1, m, n, k, rank, commit_a_dev,
                          pow_target_dev, stream);
}

int xk_launch_generated(uint64_t seed_a, uint64_t seed_b, const int8_t* a_left, const int8_t* b_left,
                        const int16_t* a_idx0, const int16_t* a_idx1, const int16_t* b_idx0, const int16_t* b_idx1,
                        int m, int n, int k, int rank, const uint8_t* commit_a_dev, const uint32_t* pow_target_dev,
                        cudaStream_t stream) {
  if (!xk_init()) return -1;
  return xk_enqueue_generated(seed_a, seed_b, a_left, b_left, a_idx0, a_idx1, b_idx0, b_idx1, m, n, k, rank,
                              commit_a_dev, pow_target_dev, stream);
}

int xk_mine_raw(const int8_t* a_noised, const int8_t* b_noised, int m, int n, int k, const uint8_t* commit_a_dev,
                const uint32_t* pow_target_dev, XkCandidate* out, int cap, cudaStream_t stream) {
  if (xk_launch_raw(a_noised, b_noised, m, n, k, commit_a_dev, pow_target_dev, stream) != 1) return -1;
  return synchronize(stream) ? xk_read_hits(out, cap) : -1;
}

int xk_mine_fused(const int8_t* a, const int8_t* b, const int8_t* a_left, const int8_t* b_left,
                  const int16_t* a_idx0, const int16_t* a_idx1, const int16_t* b_idx0, const int16_t* b_idx1, int m,
                  int n, int k, int rank, const uint8_t* commit_a_dev, const uint32_t* pow_target_dev,
                  XkCandidate* out, int cap, cudaStream_t stream) {
  if (xk_launch_fused(a, b, a_left, b_left, a_idx0, a_idx1, b_idx0, b_idx1, m, n, k, rank, commit_a_dev,
                      pow_target_dev, stream) != 1) {
    return -1;
  }
  return synchronize(stream) ? xk_read_hits(out, cap) : -1;
}

int xk_mine_generated(uint64_t seed_a, uint64_t seed_b, const int8_t* a_left, const int8_t* b_left,
                      const int16_t* a_idx0, const int16_t* a_idx1, const int16_t* b_idx0, const int16_t* b_idx1,
                      int m, int n, int k, int rank, const uint8_t* commit_a_dev, const uint32_t* pow_target_dev,
                      XkCandidate* out, int cap, cudaStream_t stream) {
  if (xk_launch_generated(seed_a, seed_b, a_left, b_left, a_idx0, a_idx1, b_idx0, b_idx1, m, n, k, rank,
                          commit_a_dev, pow_target_dev, stream) != 1) {
    return -1;
  }
  return synchronize(stream) ? xk_read_hits(out, cap) : -1;
}

}  // namespace korvane
