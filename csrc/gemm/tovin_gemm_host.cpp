#include "csrc/gemm/tovin_gemm_host.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

namespace korvane {
namespace {

// The driver's encoder, or CUDA_ERROR_UNKNOWN when no driver can be reached.
CUresult driver_encode(CUtensorMap* map, CUtensorMapDataType type, cuuint32_t rank, void* address,
                       const cuuint64_t* dims, const cuuint64_t* strides, const cuuint32_t* box,
                       const cuuint32_t* element_strides, CUtensorMapInterleave interleave,
                       CUtensorMapSwizzle swizzle, CUtensorMapL2promotion promotion, CUtensorMapFloatOOBfill fill) {
  CuTensorMapEncodeTiledFn encode = nullptr;
  try {
    encode = cuda_driver_api().cuTensorMapEncodeTiled;
  } catch (const std::exception&) {
    return CUDA_ERROR_UNKNOWN;
  }
  return encode(map, type, rank, address, dims, strides, box, element_strides, interleave, swizzle, promotion, fill);
}

int32_t ceil_div(int32_t a, int32_t b) { return (a + b - 1) / b; }

cudaError_t set_function_attribute(const void* function, cudaFuncAttribute attribute, int value) {
  return cudaFuncSetAttribute(function, attribute, value);
}

cudaError_t get_device(int* device) { return cudaGetDevice(device); }

cudaError_t device_attribute(int* value, cudaDeviceAttr attribute, int device) {
  return cudaDeviceGetAttribute(value, attribute, device);
}

[[noreturn]] void torch_check_failed(int line, const char* message) {
  std::fprintf(stderr, "TORCH_CHECK failed: %s at %s:%d: %s\n", "false", kHopperGemmHostPath, line, message);
  std::fflush(stderr);
  std::abort();
}

}  // namespace

void HopperTensorMaps::encode(const char* name, tovin::TmaSlot& slot, CUtensorMapDataType type, const void* address,
                              uint64_t dim0, uint64_t dim1, uint64_t row_stride, uint32_t box0, uint32_t box1) {
  // The driver needs the map 64-byte aligned; CUtensorMap itself is (128 in CUDA 13).
  CUtensorMap map{};
  const cuuint64_t dims[2] = {dim0, dim1};
  const cuuint64_t strides[1] = {row_stride};
  const cuuint32_t box[2] = {box0, box1};
  const cuuint32_t element_strides[2] = {1, 1};
  const CuTensorMapEncodeTiledFn encode = encode_ != nullptr ? encode_ : driver_encode;
  const CUresult rc = encode(&map, type, 2, const_cast<void*>(address), dims, strides, box, element_strides,
                            CU_TENSOR_MAP_INTERLEAVE_NONE, CU_TENSOR_MAP_SWIZZLE_128B,
                            CU_TENSOR_MAP_L2_PROMOTION_L2_128B, CU_TENSOR_MAP_FLOAT_OOB_FILL_NONE);
  static_assert(sizeof(map) == sizeof(slot.map));
  if (rc == CUDA_SUCCESS) {
    std::memcpy(slot.map, &map, sizeof slot.map);
    return;
  }
  std::memset(slot.map, 0, sizeof slot.map);
  std::fprintf(stderr,
               "TMA descriptor %s: data type %d, address %p, extents (%" PRIu64 ", %" PRIu64 "), row stride %" PRIu64
               " bytes, box (%u, %u)\nError: Failed to initialize the TMA descriptor %d\n",
               name, static_cast<int>(type), address, dim0, dim1, row_stride, box0, box1, static_cast<int>(rc));
  if (status_ == CUDA_SUCCESS) status_ = rc;
}

tovin::MainloopParams build_hopper_mainloop_params(const HopperGemmArgs& args, HopperTensorMaps& maps) {
  tovin::MainloopParams p{};
  const uint64_t k = static_cast<uint64_t>(args.k);
  maps.encode("tma_load_a", p.tma_load_a, CU_TENSOR_MAP_DATA_TYPE_UINT8, args.a, k, static_cast<uint64_t>(args.m), k,
              128, kHopperTileM / kHopperClusterBlocks);
  maps.encode("tma_load_b", p.tma_load_b, CU_TENSOR_MAP_DATA_TYPE_UINT8, args.b, k, static_cast<uint64_t>(args.n), k,
              128, kHopperTileN);
  p.a = args.a;
  p.b = args.b;
  p.layout_a = {args.m, args.k, args.k};
  p.layout_b = {args.n, args.k, args.k};
  p.header = args.header;
  p.sync = args.sync;
  p.m = args.m;
  p.n = args.n;
  p.k = args.k;
  p.rank = args.rank;
  p.aux = args.aux;
  p.target = args.target;
  p.key = args.key;
  return p;
}

tovin::EpilogueParams build_hopper_epilogue_params(const HopperGemmArgs& args, HopperTensorMaps& maps) {
  tovin::EpilogueParams p{};
  const uint64_t m = static_cast<uint64_t>(args.m);
  const uint64_t n = static_cast<uint64_t>(args.n);
  // (128 half values = 256 bytes per row), boxes of 64 values: one 128-byte swizzle span.
  // The search never sets these pointers and a driver refuses a map over
  // address 0, so a null pointer leaves its slot zero without asking the driver.
  const auto encode = [&maps](const char* name, tovin::TmaSlot& slot, CUtensorMapDataType type, const void* address,
                              uint64_t dim0, uint64_t dim1, uint64_t row_stride, uint32_t box0, uint32_t box1) {
    if (address != nullptr) maps.encode(name, slot, type, address, dim0, dim1, row_stride, box0, box1);
  };
  encode("tma_m0", p.tma_m0, CU_TENSOR_MAP_DATA_TYPE_FLOAT16, args.epilogue_m0, 128, m, 256, 64, 16);
  encode("tma_n0", p.tma_n0, CU_TENSOR_MAP_DATA_TYPE_FLOAT16, args.epilogue_n0, 128, n, 256, 64, 256);
  encode("tma_m1", p.tma_m1, CU_TENSOR_MAP_DATA_TYPE_FLOAT16, args.epilogue_m1, 128, m, 256, 64, 16);
  encode("tma_n1", p.tma_n1, CU_TENSOR_MAP_DATA_TYPE_FLOAT16, args.epilogue_n1, 128, n, 256, 64, 256);
  encode("tma_mn", p.tma_mn, CU_TENSOR_MAP_DATA_TYPE_BFLOAT16, args.epilogue_mn, n, m, 2 * n, 64, 128);
  p.epilogue_mn = args.epilogue_mn;
  p.epilogue_m0 = args.epilogue_m0;
  p.epilogue_n0 = args.epilogue_n0;
  p.epilogue_m1 = args.epilogue_m1;
  p.epilogue_n1 = args.epilogue_n1;
  p.epilogue_p0 = args.epilogue_p0;
  p.epilogue_p1 = args.epilogue_p1;
  const int32_t extents[9] = {args.m, args.n, args.n, args.m, args.n, args.m, args.n, args.m, args.n};
  std::memcpy(p.extents, extents, sizeof extents);
  p.m = args.m;
  p.n = args.n;
  p.k = args.k;
  p.rank = args.rank;
  return p;
}

tovin::SchedulerParams build_hopper_scheduler_params(int32_t m, int32_t n, int32_t group_tiles, bool n_major) {
  const int32_t tiles_m = ceil_div(m, static_cast<int32_t>(kHopperTileM));
  const int32_t clusters_n = ceil_div(ceil_div(n, static_cast<int32_t>(kHopperTileN)),
                                      static_cast<int32_t>(kHopperClusterBlocks));
  int32_t group = ceil_div(group_tiles, n_major ? static_cast<int32_t>(kHopperClusterBlocks) : 1);
  if (group < 1) group = 1;  // a group of no tiles would divide by zero
  const int32_t major = n_major ? clusters_n : tiles_m;
  const int32_t minor = n_major ? tiles_m : clusters_n;
  tovin::SchedulerParams p{};
  p.tiles_m = tiles_m;
  p.major_groups = major / group;
  p.group_divisor = tovin::make_fast_divisor(group);
  p.span_divisor = tovin::make_fast_divisor(minor * group);
  p.tail_divisor = tovin::make_fast_divisor(std::max(major % group, 1));
  p.n_major = n_major;
  return p;
}

HopperLaunchPlan hopper_launch_plan(int32_t m, int32_t n) {
  const int32_t tiles_n = ceil_div(n, static_cast<int32_t>(kHopperTileN));
  const int32_t cluster = static_cast<int32_t>(kHopperClusterBlocks);
  HopperLaunchPlan plan{};
  plan.grid = dim3(static_cast<unsigned>(ceil_div(m, static_cast<int32_t>(kHopperTileM))),
                   static_cast<unsigned>(cluster * ceil_div(tiles_n, cluster)), 1);
  plan.cluster = dim3(1, kHopperClusterBlocks, 1);
  plan.block = dim3(kHopperBlockThreads, 1, 1);
  plan.shared_bytes = kHopperSharedBytes;
  plan.carveout = kHopperCarveout;
  return plan;
}

const HopperLaunchRuntime& cuda_hopper_launch_runtime() {
  static const HopperLaunchRuntime runtime{get_device, device_attribute, set_function_attribute, nullptr};
  return runtime;
}

cudaError_t run_hopper_gemm_ws(const HopperGemmArgs& args, cudaStream_t stream, const HopperGemmKernel& kernel,
                               const HopperLaunchRuntime& runtime) {
  HopperTensorMaps maps(runtime.encode);
  const tovin::EpilogueParams epilogue = build_hopper_epilogue_params(args, maps);
  const tovin::MainloopParams mainloop = build_hopper_mainloop_params(args, maps);
  const tovin::SchedulerParams scheduler = build_hopper_scheduler_params(args.m, args.n, args.group_tiles, args.n_major);
  if (maps.status() != CUDA_SUCCESS) return static_cast<cudaError_t>(maps.status());  // no launch on a refused map

  int device = 0;
  int limit = 0;
  (void)runtime.get_device(&device);
  (void)runtime.device_attribute(&limit, cudaDevAttrMaxSharedMemoryPerBlockOptin, device);
  cudaError_t rc = runtime.set_function_attribute(kernel.function, cudaFuncAttributeMaxDynamicSharedMemorySize,
                                                  static_cast<int>(kHopperSharedBytes));
  if (rc != cudaSuccess) {
    char message[256];
    std::snprintf(message, sizeof message,
                  "Failed to set shared memory size. Requested: %u bytes (%u KB), Device limit: %d bytes (%d KB). "
                  "Error: %s",
                  kHopperSharedBytes, kHopperSharedBytes / 1024, limit, limit / 1024, cudaGetErrorString(rc));
    torch_check_failed(kHopperSharedMemoryCheckLine, message);
  }
  rc = runtime.set_function_attribute(kernel.function, cudaFuncAttributePreferredSharedMemoryCarveout,
                                      kHopperCarveout);
  if (rc != cudaSuccess) {
    char message[160];
    std::snprintf(message, sizeof message, "Failed to set shared memory carveout. Error: %s", cudaGetErrorString(rc));
    torch_check_failed(kHopperCarveoutCheckLine, message);
  }
  // A cluster of 8 is portable; like CUTLASS's cluster launcher, allow more
  // anyway. A refusal stays the runtime's last error, which the launch returns.
  (void)runtime.set_function_attribute(kernel.function, cudaFuncAttributeNonPortableClusterSizeAllowed, 1);
  return kernel.launch(hopper_launch_plan(args.m, args.n), mainloop, epilogue, scheduler, stream);
}

}  // namespace korvane
