// The host side of the Hopper search launch: the three parameter blocks read
// back byte by byte at their interface offsets, the tensor maps as a
// recording encoder sees them (none over the null epilogue pointers), the scheduler block and its fast divisors, the
// launch plan, the launch's runtime calls, a refused map that stops the
// launch, and the two fatal checks.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "csrc/gemm/tovin_gemm_host.h"

namespace korvane {
namespace {

// ---- a recording encoder ---------------------------------------------------------

struct EncodeCall {
  CUtensorMapDataType type;
  cuuint32_t rank;
  const void* address;
  cuuint64_t dims[2];
  cuuint64_t stride;
  cuuint32_t box[2];
  cuuint32_t element_strides[2];
  CUtensorMapInterleave interleave;
  CUtensorMapSwizzle swizzle;
  CUtensorMapL2promotion promotion;
  CUtensorMapFloatOOBfill fill;
};

std::vector<EncodeCall> g_calls;
CUresult g_refuse_call = CUDA_SUCCESS;  // the result of call number g_refused_index
size_t g_refused_index = 0;

// Records the call and marks the map with its number (byte 0 = number + 1, the
// rest 0xAB), so a test can find which map landed in which slot. Like a
// driver, it refuses a map over address 0.
CUresult record_encode(CUtensorMap* map, CUtensorMapDataType type, cuuint32_t rank, void* address,
                       const cuuint64_t* dims, const cuuint64_t* strides, const cuuint32_t* box,
                       const cuuint32_t* element_strides, CUtensorMapInterleave interleave, CUtensorMapSwizzle swizzle,
                       CUtensorMapL2promotion promotion, CUtensorMapFloatOOBfill fill) {
  g_calls.push_back({type, rank, address, {dims[0], dims[1]}, strides[0], {box[0], box[1]},
                     {element_strides[0], element_strides[1]}, interleave, swizzle, promotion, fill});
  if (g_refuse_call != CUDA_SUCCESS && g_calls.size() - 1 == g_refused_index) return g_refuse_call;
  if (address == nullptr) return CUDA_ERROR_INVALID_VALUE;
  std::memset(map, 0xAB, sizeof(CUtensorMap));
  reinterpret_cast<uint8_t*>(map)[0] = static_cast<uint8_t>(g_calls.size());
  return CUDA_SUCCESS;
}

// ---- a recording runtime and kernel ------------------------------------------------

struct AttributeCall {
  const void* function;
  cudaFuncAttribute attribute;
  int value;
};
std::vector<AttributeCall> g_attributes;
cudaError_t g_refuse_attribute_result = cudaSuccess;
cudaFuncAttribute g_refused_attribute = cudaFuncAttributeMaxDynamicSharedMemorySize;
constexpr int kOptinLimit = 166912;  // an opt-in limit below the search's need: 163 KB

cudaError_t fake_get_device(int* device) {
  *device = 3;
  return cudaSuccess;
}
cudaError_t fake_device_attribute(int* value, cudaDeviceAttr attribute, int device) {
  *value = attribute == cudaDevAttrMaxSharedMemoryPerBlockOptin && device == 3 ? kOptinLimit : -1;
  return cudaSuccess;
}
cudaError_t fake_set_attribute(const void* function, cudaFuncAttribute attribute, int value) {
  g_attributes.push_back({function, attribute, value});
  return attribute == g_refused_attribute ? g_refuse_attribute_result : cudaSuccess;
}

struct LaunchCall {
  HopperLaunchPlan plan;
  tovin::MainloopParams mainloop;
  tovin::EpilogueParams epilogue;
  tovin::SchedulerParams scheduler;
  cudaStream_t stream;
};
std::vector<LaunchCall> g_launches;

cudaError_t record_launch(const HopperLaunchPlan& plan, const tovin::MainloopParams& mainloop,
                          const tovin::EpilogueParams& epilogue, const tovin::SchedulerParams& scheduler,
                          cudaStream_t stream) {
  g_launches.push_back({plan, mainloop, epilogue, scheduler, stream});
  return cudaErrorLaunchTimeout;  // whatever the launch returns comes back
}

const int kKernelTag = 0;
const HopperGemmKernel kRecordingKernel{&kKernelTag, record_launch};
const HopperLaunchRuntime kFakeRuntime{fake_get_device, fake_device_attribute, fake_set_attribute, record_encode};

class HopperGemmHost : public ::testing::Test {
 protected:
  void SetUp() override {
    g_calls.clear();
    g_attributes.clear();
    g_launches.clear();
    g_refuse_call = CUDA_SUCCESS;
    g_refuse_attribute_result = cudaSuccess;
  }

  // The backend's arguments: no epilogue pointer, no aux, group 1, n-major.
  static HopperGemmArgs backend_args(int32_t m, int32_t n, int32_t k, int32_t rank) {
    HopperGemmArgs args{};
    args.a = reinterpret_cast<const int8_t*>(0x7000000000ull);
    args.b = reinterpret_cast<const int8_t*>(0x7100000000ull);
    args.header = reinterpret_cast<HostSignalHeader*>(0x7200000000ull);
    args.sync = reinterpret_cast<HostSignalSync*>(0x7300000000ull);
    args.target = reinterpret_cast<const uint32_t*>(0x7400000000ull);
    args.key = reinterpret_cast<const uint32_t*>(0x7500000000ull);
    args.m = m;
    args.n = n;
    args.k = k;
    args.rank = rank;
    args.group_tiles = 1;
    args.n_major = true;
    return args;
  }
};

template <class T>
T read_at(const void* block, size_t offset) {
  T value;
  std::memcpy(&value, static_cast<const uint8_t*>(block) + offset, sizeof value);
  return value;
}

// Byte 0 of the slot at offset: the number of the encode call whose map it holds.
int map_at(const void* block, size_t offset) { return read_at<uint8_t>(block, offset); }

// The seven maps in the order run_hopper_gemm_ws encodes them (epilogue
// block, then mainloop block), with the arguments of the interface. With the
// backend's arguments the five epilogue pointers are null: their slots stay
// zero, the encoder is not asked, nothing is reported and the launch goes on.
TEST_F(HopperGemmHost, SevenMapsInOrderWithTheirArguments) {
  HopperGemmArgs args = backend_args(384, 2304, 4096, 128);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(run_hopper_gemm_ws(args, nullptr, kRecordingKernel, kFakeRuntime), cudaErrorLaunchTimeout);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_EQ(g_calls.size(), 2u);
  EXPECT_EQ(g_calls[0].address, args.a);
  EXPECT_EQ(g_calls[1].address, args.b);
  ASSERT_EQ(g_launches.size(), 1u);
  for (const size_t offset : {64, 256, 448, 640, 832}) {
    for (size_t i = 0; i < 128; i += 8) {
      EXPECT_EQ(read_at<uint64_t>(&g_launches[0].epilogue, offset + i), 0u) << "epilogue slot at " << offset;
    }
  }

  g_calls.clear();
  g_launches.clear();
  uint16_t tensors[5][8];
  args.epilogue_m0 = tensors[0];
  args.epilogue_n0 = tensors[1];
  args.epilogue_m1 = tensors[2];
  args.epilogue_n1 = tensors[3];
  args.epilogue_mn = tensors[4];
  EXPECT_EQ(run_hopper_gemm_ws(args, nullptr, kRecordingKernel, kFakeRuntime), cudaErrorLaunchTimeout);
  ASSERT_EQ(g_calls.size(), 7u);
  struct Want {
    const char* name;
    CUtensorMapDataType type;
    const void* address;
    cuuint64_t dim0, dim1, stride;
    cuuint32_t box0, box1;
  };
  const Want want[] = {
      {"tma_m0", CU_TENSOR_MAP_DATA_TYPE_FLOAT16, tensors[0], 128, 384, 256, 64, 16},
      {"tma_n0", CU_TENSOR_MAP_DATA_TYPE_FLOAT16, tensors[1], 128, 2304, 256, 64, 256},
      {"tma_m1", CU_TENSOR_MAP_DATA_TYPE_FLOAT16, tensors[2], 128, 384, 256, 64, 16},
      {"tma_n1", CU_TENSOR_MAP_DATA_TYPE_FLOAT16, tensors[3], 128, 2304, 256, 64, 256},
      {"tma_mn", CU_TENSOR_MAP_DATA_TYPE_BFLOAT16, tensors[4], 2304, 384, 4608, 64, 128},
      {"tma_load_a", CU_TENSOR_MAP_DATA_TYPE_UINT8, args.a, 4096, 384, 4096, 128, 16},
      {"tma_load_b", CU_TENSOR_MAP_DATA_TYPE_UINT8, args.b, 4096, 2304, 4096, 128, 256},
  };
  for (size_t i = 0; i < 7; ++i) {
    SCOPED_TRACE(want[i].name);
    const EncodeCall& c = g_calls[i];
    EXPECT_EQ(c.type, want[i].type);
    EXPECT_EQ(c.rank, 2u);
    EXPECT_EQ(c.address, want[i].address);
    EXPECT_EQ(c.dims[0], want[i].dim0);
    EXPECT_EQ(c.dims[1], want[i].dim1);
    EXPECT_EQ(c.stride, want[i].stride);
    EXPECT_EQ(c.box[0], want[i].box0);
    EXPECT_EQ(c.box[1], want[i].box1);
    EXPECT_EQ(c.element_strides[0], 1u);
    EXPECT_EQ(c.element_strides[1], 1u);
    EXPECT_EQ(c.interleave, CU_TENSOR_MAP_INTERLEAVE_NONE);
    EXPECT_EQ(c.swizzle, CU_TENSOR_MAP_SWIZZLE_128B);
    EXPECT_EQ(c.promotion, CU_TENSOR_MAP_L2_PROMOTION_L2_128B);
    EXPECT_EQ(c.fill, CU_TENSOR_MAP_FLOAT_OOB_FILL_NONE);
  }
  // Every map sits in its slot, its 128 bytes whole and the slot's last 64 untouched.
  ASSERT_EQ(g_launches.size(), 1u);
  const auto& e = g_launches[0].epilogue;
  const auto& l = g_launches[0].mainloop;
  const std::pair<size_t, int> epilogue_slots[] = {{64, 5}, {256, 1}, {448, 2}, {640, 3}, {832, 4}};
  for (const auto& [offset, call] : epilogue_slots) {
    EXPECT_EQ(map_at(&e, offset), call) << "epilogue slot at " << offset;
    EXPECT_EQ(read_at<uint8_t>(&e, offset + 127), 0xAB);
    EXPECT_EQ(read_at<uint64_t>(&e, offset + 128), 0u);
  }
  EXPECT_EQ(map_at(&l, 64), 6);
  EXPECT_EQ(map_at(&l, 256), 7);
  EXPECT_EQ(read_at<uint8_t>(&l, 256 + 127), 0xAB);
}

// The mainloop and epilogue blocks as the kernel reads them: each field at
// its byte offset.
TEST_F(HopperGemmHost, BlocksHoldTheirFieldsAtTheInterfaceOffsets) {
  const HopperGemmArgs args = backend_args(1024, 512, 2048, 256);
  HopperTensorMaps maps(record_encode);
  const tovin::EpilogueParams e = build_hopper_epilogue_params(args, maps);
  const tovin::MainloopParams l = build_hopper_mainloop_params(args, maps);
  EXPECT_EQ(maps.status(), CUDA_SUCCESS);
  static_assert(sizeof l == 512 && sizeof e == 1088);

  EXPECT_EQ(read_at<const void*>(&l, 0), args.a);
  EXPECT_EQ(read_at<const void*>(&l, 8), args.b);
  const int32_t layouts[6] = {1024, 2048, 2048, 512, 2048, 2048};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(read_at<int32_t>(&l, 16 + 4 * i), layouts[i]) << "layout word " << i;
  EXPECT_EQ(read_at<const void*>(&l, 448), static_cast<const void*>(args.header));
  EXPECT_EQ(read_at<const void*>(&l, 456), static_cast<const void*>(args.sync));
  const int32_t shape[4] = {1024, 512, 2048, 256};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(read_at<int32_t>(&l, 464 + 4 * i), shape[i]);
  EXPECT_EQ(read_at<const void*>(&l, 480), nullptr) << "aux";
  EXPECT_EQ(read_at<const void*>(&l, 488), static_cast<const void*>(args.target));
  EXPECT_EQ(read_at<const void*>(&l, 496), static_cast<const void*>(args.key));

  for (size_t offset = 0; offset < 56; offset += 8) {
    EXPECT_EQ(read_at<const void*>(&e, offset), nullptr) << "epilogue pointer at " << offset;
  }
  const int32_t extents[9] = {1024, 512, 512, 1024, 512, 1024, 512, 1024, 512};
  for (int i = 0; i < 9; ++i) EXPECT_EQ(read_at<int32_t>(&e, 1024 + 4 * i), extents[i]) << "extent " << i;
  for (int i = 0; i < 4; ++i) EXPECT_EQ(read_at<int32_t>(&e, 1060 + 4 * i), shape[i]);
}

// Epilogue pointers given: each map is encoded over its own pointer.
TEST_F(HopperGemmHost, EpilogueMapsFollowTheirPointers) {
  HopperGemmArgs args = backend_args(128, 256, 128, 128);
  int tensors[7];
  args.epilogue_m0 = &tensors[0];
  args.epilogue_n0 = &tensors[1];
  args.epilogue_m1 = &tensors[2];
  args.epilogue_n1 = &tensors[3];
  args.epilogue_mn = &tensors[4];
  args.epilogue_p0 = &tensors[5];
  args.epilogue_p1 = &tensors[6];
  HopperTensorMaps maps(record_encode);
  const tovin::EpilogueParams e = build_hopper_epilogue_params(args, maps);
  ASSERT_EQ(g_calls.size(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(g_calls[i].address, &tensors[i]) << "call " << i;
  const void* const pointers[7] = {&tensors[4], &tensors[0], &tensors[1], &tensors[2],
                                   &tensors[3], &tensors[5], &tensors[6]};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(read_at<const void*>(&e, 8 * i), pointers[i]) << "pointer " << i;
}

void expect_divisor(const tovin::FastDivisor& d, int32_t divisor, uint32_t multiplier, uint32_t shift) {
  EXPECT_EQ(d.divisor, divisor);
  EXPECT_EQ(d.multiplier, multiplier);
  EXPECT_EQ(d.shift, shift);
}

TEST(HopperSchedulerParams, BackendShapes) {
  const tovin::SchedulerParams one = build_hopper_scheduler_params(128, 256, 1, true);
  EXPECT_EQ(one.tiles_m, 1);
  EXPECT_EQ(one.major_groups, 1);
  expect_divisor(one.group_divisor, 1, 0, 0);
  expect_divisor(one.span_divisor, 1, 0, 0);
  expect_divisor(one.tail_divisor, 1, 0, 0);
  EXPECT_TRUE(one.n_major);

  // ceil(2304 / 256) = 9 tiles along n: 2 clusters.
  const tovin::SchedulerParams p = build_hopper_scheduler_params(384, 2304, 1, true);
  EXPECT_EQ(p.tiles_m, 3);
  EXPECT_EQ(p.major_groups, 2);
  expect_divisor(p.group_divisor, 1, 0, 0);
  expect_divisor(p.span_divisor, 3, 2863311531u, 1);
  expect_divisor(p.tail_divisor, 1, 0, 0);

  expect_divisor(build_hopper_scheduler_params(1024, 256, 1, true).span_divisor, 8, 2147483648u, 2);

  // m-major groups of 3 tiles: T = 8, C = 2, S = 3: 8 / 3 = 2 groups, spans of 6, a tail of 2.
  const tovin::SchedulerParams g = build_hopper_scheduler_params(1024, 4096, 3, false);
  EXPECT_EQ(g.tiles_m, 8);
  EXPECT_EQ(g.major_groups, 2);
  expect_divisor(g.group_divisor, 3, 2863311531u, 1);
  expect_divisor(g.span_divisor, 6, 2863311531u, 2);
  expect_divisor(g.tail_divisor, 2, 2147483648u, 0);
  EXPECT_FALSE(g.n_major);
}

// The divisors divide: q = umulhi(x, multiplier) >> shift is x / d for every
// 31-bit x tried.
TEST(HopperSchedulerParams, FastDivisorsDivide) {
  for (const int32_t d : {2, 3, 5, 7, 8, 9, 100, 128, 131, 1000, 65535, 65537, 1 << 20, 2147483647}) {
    const tovin::FastDivisor f = tovin::make_fast_divisor(d);
    for (uint32_t x : {0u, 1u, 2u, 3u, static_cast<uint32_t>(d) - 1u, static_cast<uint32_t>(d),
                       static_cast<uint32_t>(d) + 1u, 12345678u, 2147483646u, 2147483647u}) {
      const uint32_t q = static_cast<uint32_t>((uint64_t{x} * f.multiplier) >> 32) >> f.shift;
      EXPECT_EQ(q, x / static_cast<uint32_t>(d)) << "x " << x << " / " << d;
    }
  }
}

TEST(HopperLaunchPlan, GridClusterBlockAndSharedMemory) {
  struct Case {
    int32_t m, n;
    unsigned x, y;
  };
  const Case cases[] = {{128, 256, 1, 8}, {4096, 4096, 32, 16}, {384, 2304, 3, 16}, {131072, 131072, 1024, 512}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.m) + " x " + std::to_string(c.n));
    const HopperLaunchPlan plan = hopper_launch_plan(c.m, c.n);
    EXPECT_EQ(plan.grid.x, c.x);
    EXPECT_EQ(plan.grid.y, c.y);
    EXPECT_EQ(plan.grid.z, 1u);
    EXPECT_EQ(plan.cluster.x, 1u);
    EXPECT_EQ(plan.cluster.y, 8u);
    EXPECT_EQ(plan.cluster.z, 1u);
    EXPECT_EQ(plan.block.x, 384u);
    EXPECT_EQ(plan.block.y, 1u);
    EXPECT_EQ(plan.shared_bytes, 197632u);
    EXPECT_EQ(plan.carveout, 100);
  }
}

// The launch sets the three attributes on the kernel, in order, and hands the
// kernel's launch the plan, the blocks and the stream; its result comes back.
TEST_F(HopperGemmHost, LaunchSetsAttributesThenLaunchesThePlan) {
  const HopperGemmArgs args = backend_args(4096, 4096, 4096, 128);
  auto* stream = reinterpret_cast<cudaStream_t>(0x5000);
  EXPECT_EQ(run_hopper_gemm_ws(args, stream, kRecordingKernel, kFakeRuntime), cudaErrorLaunchTimeout);
  ASSERT_EQ(g_attributes.size(), 3u);
  EXPECT_EQ(g_attributes[0].attribute, cudaFuncAttributeMaxDynamicSharedMemorySize);
  EXPECT_EQ(g_attributes[0].value, 197632);
  EXPECT_EQ(g_attributes[1].attribute, cudaFuncAttributePreferredSharedMemoryCarveout);
  EXPECT_EQ(g_attributes[1].value, 100);
  EXPECT_EQ(g_attributes[2].attribute, cudaFuncAttributeNonPortableClusterSizeAllowed);
  EXPECT_EQ(g_attributes[2].value, 1);
  for (const AttributeCall& a : g_attributes) EXPECT_EQ(a.function, &kKernelTag);
  ASSERT_EQ(g_launches.size(), 1u);
  const LaunchCall& l = g_launches[0];
  EXPECT_EQ(l.stream, stream);
  EXPECT_EQ(l.plan.grid.x, 32u);
  EXPECT_EQ(l.plan.grid.y, 16u);
  EXPECT_EQ(l.plan.cluster.y, 8u);
  EXPECT_EQ(l.mainloop.k, 4096);
  EXPECT_EQ(l.epilogue.rank, 128);
  EXPECT_EQ(l.scheduler.tiles_m, 32);
  EXPECT_EQ(l.scheduler.major_groups, 2);
}

// A refused A or B map: reported with the driver's code, the rest still
// encoded, and no attribute set and no launch; the runtime error of the same
// number comes back.
TEST_F(HopperGemmHost, RefusedMapStopsTheLaunch) {
  g_refuse_call = CUDA_ERROR_INVALID_VALUE;
  g_refused_index = 0;  // tma_load_a
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(run_hopper_gemm_ws(backend_args(128, 256, 128, 128), nullptr, kRecordingKernel, kFakeRuntime),
            cudaErrorInvalidValue);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("TMA descriptor tma_load_a:"), std::string::npos) << err;
  EXPECT_NE(err.find("Error: Failed to initialize the TMA descriptor 1\n"), std::string::npos) << err;
  EXPECT_EQ(g_calls.size(), 2u);
  EXPECT_TRUE(g_attributes.empty());
  EXPECT_TRUE(g_launches.empty());

  g_calls.clear();
  g_refuse_call = CUDA_ERROR_UNKNOWN;  // what the encoder reports without a driver
  g_refused_index = 1;  // tma_load_b
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(run_hopper_gemm_ws(backend_args(128, 256, 128, 128), nullptr, kRecordingKernel, kFakeRuntime),
            cudaErrorUnknown);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("Failed to initialize the TMA descriptor 999"),
            std::string::npos);
  EXPECT_TRUE(g_launches.empty());
}

using HopperGemmHostDeathTest = HopperGemmHost;

TEST_F(HopperGemmHostDeathTest, RefusedSharedMemoryEndsTheProcess) {
  g_refused_attribute = cudaFuncAttributeMaxDynamicSharedMemorySize;
  g_refuse_attribute_result = cudaErrorInvalidValue;
  const std::string text = std::string("TORCH_CHECK failed: false at gemm/tovin_gemm_host:112: Failed to set shared "
                                       "memory size\\. Requested: 197632 bytes \\(193 KB\\), Device limit: 166912 "
                                       "bytes \\(163 KB\\)\\. Error: ") +
                           cudaGetErrorString(cudaErrorInvalidValue) + "\n";
  EXPECT_DEATH(run_hopper_gemm_ws(backend_args(128, 256, 128, 128), nullptr, kRecordingKernel, kFakeRuntime), text);
}

TEST_F(HopperGemmHostDeathTest, RefusedCarveoutEndsTheProcess) {
  g_refused_attribute = cudaFuncAttributePreferredSharedMemoryCarveout;
  g_refuse_attribute_result = cudaErrorNotSupported;
  const std::string text = std::string("TORCH_CHECK failed: false at gemm/tovin_gemm_host:129: Failed to set shared "
                                       "memory carveout\\. Error: ") +
                           cudaGetErrorString(cudaErrorNotSupported) + "\n";
  EXPECT_DEATH(run_hopper_gemm_ws(backend_args(128, 256, 128, 128), nullptr, kRecordingKernel, kFakeRuntime), text);
}

}  // namespace
}  // namespace korvane
