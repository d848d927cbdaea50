#pragma once

// The host side of the Hopper search launch: the kernel's three parameter
// blocks (hopper_gemm_params.h) built from a HopperGemmArgs, with their
// tensor maps encoded afresh on every launch, and run_hopper_gemm_ws, which
// opts the kernel into 197632 bytes of dynamic shared memory and the largest
// carveout and launches it in clusters of 1 x 8 x 1 blocks of 384 threads.
//
// The kernel itself lives in the search module (backends/hopper_mining_kernel),
// which hands its function and launch to run_hopper_gemm_ws as a
// HopperGemmKernel; nothing here is cached between launches.
//
// Failures:
//   - a refused shared-memory size or carveout prints a "TORCH_CHECK failed"
//     line naming this header's fixed location and aborts (the texts below);
//   - a tensor map the driver refuses is reported on stderr (the descriptor's
//     arguments, then "Error: Failed to initialize the TMA descriptor <code>")
//     and the launch does not go ahead: run_hopper_gemm_ws returns the runtime
//     error of the driver's code (the runtime numbers the driver's errors
//     alike; 999 when no driver is reachable);
//   - a refused launch is its own result.

#include <cuda.h>
#include <cuda_runtime.h>

#include <cstdint>

#include "app/cuda_driver_api.h"
#include "csrc/gemm/hopper_gemm_params.h"

namespace korvane {

// The launcher's input. Zero it (`HopperGemmArgs args{};`) and set what the
// launch needs; the Hopper backend never sets the seven epilogue pointers or aux.
struct HopperGemmArgs {
  void* epilogue_m0 = nullptr;
  void* epilogue_n1 = nullptr;
  void* epilogue_m1 = nullptr;
  void* epilogue_n0 = nullptr;
  void* epilogue_p0 = nullptr;
  void* epilogue_p1 = nullptr;
  void* epilogue_mn = nullptr;
  const int8_t* a = nullptr;  // noised A (m, k)
  const int8_t* b = nullptr;  // noised B (n, k)
  HostSignalHeader* header = nullptr;
  HostSignalSync* sync = nullptr;
  int32_t m = 0;
  int32_t n = 0;
  int32_t k = 0;
  int32_t rank = 0;
  int32_t group_tiles = 0;  // scheduler group size in tiles; the backend sets 1
  bool n_major = false;     // scheduler major direction; the backend sets true
  const void* aux = nullptr;
  const uint32_t* target = nullptr;  // 32 bytes, device memory
  const uint32_t* key = nullptr;     // 32 bytes, device memory
};

// ---- tensor maps ---------------------------------------------------------------

// Encodes a launch's tensor maps through `encode` (null: the driver's
// cuTensorMapEncodeTiled; CUDA_ERROR_UNKNOWN when no driver is reachable),
// all with element strides (1, 1), no interleave, 128-byte swizzle, 128-byte
// L2 promotion and no NaN fill, and keeps the first refusal.
class HopperTensorMaps {
 public:
  explicit HopperTensorMaps(CuTensorMapEncodeTiledFn encode = nullptr) : encode_(encode) {}

  // A rank-2 map over address: extents (dim0, dim1), dim1 rows row_stride bytes
  // apart, box (box0, box1), into slot. A refusal is reported on stderr and
  // leaves the slot zero.
  void encode(const char* name, tovin::TmaSlot& slot, CUtensorMapDataType type, const void* address, uint64_t dim0,
              uint64_t dim1, uint64_t row_stride, uint32_t box0, uint32_t box1);

  // CUDA_SUCCESS, or the driver's result of the first refused map.
  CUresult status() const { return status_; }

 private:
  CuTensorMapEncodeTiledFn encode_;
  CUresult status_ = CUDA_SUCCESS;
};

// ---- parameter blocks ------------------------------------------------------------

// tma_load_a (box 128 x 16: each block of a cluster fetches one 16-row slice of
// the cluster's 128-row A tile), then tma_load_b (box 128 x 256), then the fields.
tovin::MainloopParams build_hopper_mainloop_params(const HopperGemmArgs& args, HopperTensorMaps& maps);

// tma_m0, tma_n0, tma_m1, tma_n1, then tma_mn, then the pointers, extents and shape.
// A null epilogue pointer (every launch of the search) leaves its map's slot
// zero without calling the encoder: a driver refuses a map over address 0.
tovin::EpilogueParams build_hopper_epilogue_params(const HopperGemmArgs& args, HopperTensorMaps& maps);

// With T = ceil(m / 128), C = ceil(ceil(n / 256) / 8) clusters along n and
// S = ceil(group_tiles / (8 if n_major else 1)) (at least 1): major = C if
// n_major else T, minor the other; major_groups = major / S and the divisors
// of S, minor * S and max(major mod S, 1).
tovin::SchedulerParams build_hopper_scheduler_params(int32_t m, int32_t n, int32_t group_tiles, bool n_major);

// ---- the launch ----------------------------------------------------------------------

inline constexpr uint32_t kHopperTileM = 128;
inline constexpr uint32_t kHopperTileN = 256;
inline constexpr uint32_t kHopperClusterBlocks = 8;  // along y: the blocks that share an A tile
inline constexpr uint32_t kHopperBlockThreads = 384;
inline constexpr uint32_t kHopperSharedBytes = 197632;  // 4 x (128 x 128 + 256 x 128) + 1024
inline constexpr int kHopperCarveout = 100;

struct HopperLaunchPlan {
  dim3 grid;     // (ceil(m / 128), 8 ceil(ceil(n / 256) / 8), 1): whole clusters along y
  dim3 cluster;  // (1, 8, 1), the launch's one attribute
  dim3 block;    // (384, 1, 1)
  uint32_t shared_bytes;
  int carveout;
};

HopperLaunchPlan hopper_launch_plan(int32_t m, int32_t n);

// The search kernel as its module hands it over: the function whose attributes
// are set, and its cluster launch (the module's launch helper).
struct HopperGemmKernel {
  const void* function;
  cudaError_t (*launch)(const HopperLaunchPlan& plan, const tovin::MainloopParams& mainloop,
                        const tovin::EpilogueParams& epilogue, const tovin::SchedulerParams& scheduler,
                        cudaStream_t stream);
};

// The runtime calls of the launch (tests replace them).
struct HopperLaunchRuntime {
  cudaError_t (*get_device)(int* device);
  cudaError_t (*device_attribute)(int* value, cudaDeviceAttr attribute, int device);
  cudaError_t (*set_function_attribute)(const void* function, cudaFuncAttribute attribute, int value);
  CuTensorMapEncodeTiledFn encode;  // null: the driver's
};

// The CUDA runtime's calls and the driver's encoder.
const HopperLaunchRuntime& cuda_hopper_launch_runtime();

// Where the two fatal checks report themselves: interface text, fixed here.
inline constexpr const char* kHopperGemmHostPath = "gemm/tovin_gemm_host";
inline constexpr int kHopperSharedMemoryCheckLine = 112;
inline constexpr int kHopperCarveoutCheckLine = 129;

// Builds the blocks (epilogue, mainloop, scheduler), sets the kernel's maximum
// dynamic shared memory (197632) and carveout (100), allows non-portable
// cluster sizes, and launches. Returns the launch's result (the runtime's last
// error right after it, so also an earlier unread error), or the error of a
// refused tensor map without launching; aborts the process on a refused
// shared-memory size or carveout.
cudaError_t run_hopper_gemm_ws(const HopperGemmArgs& args, cudaStream_t stream, const HopperGemmKernel& kernel,
                               const HopperLaunchRuntime& runtime = cuda_hopper_launch_runtime());

}  // namespace korvane
