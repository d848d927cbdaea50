#pragma once

// XkContext: everything the xk pipeline keeps, per GPU thread. Set up lazily by
// xk_init (runtime search path) and xk_native_alloc (native batch search), and
// never torn down: the module, the device and the pinned buffers stay until
// the process ends, so a thread that mines keeps its buffers between jobs.
// Nothing is shared between threads and nothing is locked. Member names follow
// the pipeline's documented names, which its error-line labels use.

#include <cuda.h>
#include <cuda_runtime.h>

#include <cstdint>
#include <vector>

#include "xk/xk_sizes.h"

namespace korvane {

// The thread's profile accumulators of the native batch search.
struct XkNativeProfile {
  bool started = false;
  int64_t start_ns = 0;
  long batches = 0;
  double sum_q01_ms = 0;  // kernels 0 and 1
  double sum_q3_ms = 0;   // the clear and kernel 3
};

struct XkContext {
  CUmodule g_mod = nullptr;
  CUfunction g_k3 = nullptr;  // the search
  CUfunction g_k0 = nullptr;  // per-lane seeds (native)
  CUfunction g_k1 = nullptr;  // per-nonce planes (native)
  int64_t kWrM = kXkInitialSize;
  int64_t kWrN = kXkInitialSize;
  int g_init_done = 0;
  int g_init_failed = 0;  // sticky
  bool g_raw_launch = false;  // native launches pass one packed parameter buffer

  // Runtime search path (xk_init).
  int8_t* g_A = nullptr;        // kWrM x 4096, A' in the search layout
  int8_t* g_B = nullptr;        // kWrN x 4096, B' in the search layout (also the native batch's)
  int32_t* g_buf14 = nullptr;   // identity table 0 .. 16383
  int32_t* g_buf15 = nullptr;   // identity table 0 .. 16383
  uint32_t* g_buf16 = nullptr;  // target, eight words
  uint8_t* g_buf17 = nullptr;   // seeds of the search: room for 64
  uint32_t* g_buf19 = nullptr;  // hit count
  uint32_t* g_buf20 = nullptr;  // 4096 hit lane words
  uint32_t* g_buf21 = nullptr;  // 4096 hit codes

  // Native batch search (xk_native_alloc); arrays are per slot.
  int g_native_batch = 64;
  int g_native_ready = 0;
  int8_t* g_nA[2] = {nullptr, nullptr};  // batch planes of kWrM x 4096
  CUdeviceptr g_n17[2] = {0, 0};         // batch x 32: each lane's a_noise_seed
  CUdeviceptr g_n6[2] = {0, 0};          // batch x 16: each lane's A tail
  CUdeviceptr g_n19[2] = {0, 0};         // hit count
  CUdeviceptr g_n20[2] = {0, 0};         // hit lane words
  CUdeviceptr g_n21[2] = {0, 0};         // hit codes
  cudaStream_t g_nstream[2] = {nullptr, nullptr};  // [0] every launch, [1] the copies back
  cudaEvent_t g_nevent[2] = {nullptr, nullptr};    // end of a slot's launch sequence
  cudaEvent_t g_pf_a[2] = {nullptr, nullptr};      // profiling only
  cudaEvent_t g_pf_b[2] = {nullptr, nullptr};
  cudaEvent_t g_pf_c[2] = {nullptr, nullptr};
  CUdeviceptr g_nb11 = 0;  // batch x 1912: the lane hasher records
  CUdeviceptr g_nb13 = 0;  // batch x 1912: kernel 0's own records, zero
  CUdeviceptr g_nb18 = 0;  // batch x 32: the job's b_noise_seed per lane
  CUdeviceptr g_nb10 = 0;  // 32 bytes of kernel 0 input, zero
  CUdeviceptr g_n16 = 0;   // target
  uint32_t* g_h_count = nullptr;  // pinned copies of a slot's hit state
  uint32_t* g_h_lane = nullptr;
  uint32_t* g_h_code = nullptr;
  uint8_t* g_h_buf6 = nullptr;    // batch x 16 tails
  int g_profile = -1;  // TOVIN_XK_PROFILE of this thread: -1 not read yet, then 1 or 0
  XkNativeProfile profile;
  std::vector<uint8_t> g_zero_prefix;  // zero bytes the lane hasher absorbs; only grows
};

// The calling thread's context.
XkContext& xk_context();

}  // namespace korvane
